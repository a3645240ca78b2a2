#pragma once

#include <string>
#include <vector>

#include "share/SheetModel.h"

namespace quintarrow::terminal_sheet {

/// How many frames the spinner turns through.
constexpr int spinnerFrameCount = 10;
/// The widest the sheet's column is drawn, in terminal columns.
constexpr int widestColumn = 64;

/// The spinner at `spinnerPhase` while it turns (empty while it does not), or in its place how
/// much of the upload is written, for a terminal `columns` wide.
std::string spinnerLine(const SheetModel& model, int columns, int spinnerPhase);

/// Everything below the spinner for a terminal `columns` wide: the status (bold) and the
/// preview (dim) as laid out, a blank line and the row of Cancel and Send.
std::vector<std::string> body(const SheetModel& model, int columns);

}  // namespace quintarrow::terminal_sheet
