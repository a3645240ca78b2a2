/*
 * Holds the help text of the config command as one constant, which runConfigCommand prints when it
 * finds --help or -h among its arguments.
 */
#include "app/ConfigCommand.h"

namespace quintarrow {

// A constant at namespace scope is private to its file unless declared extern before, so the
// header above has to stay included. The key names and the default of 26214400 are typed out here,
// while show prints ShareViewController::defaultSizeLimit; a change there has to be repeated in
// this text.
const char* const configCommandHelp =
    "Usage: quintarrow config show\n"
    "       quintarrow config set KEY VALUE\n"
    "       quintarrow config unset KEY\n"
    "       quintarrow config set-secret SECRET < file-or-pipe\n"
    "\n"
    "Shows and changes the settings that quintarrow-share and quintarrow receive read.\n"
    "\n"
    "  show                 the settings, with each secret shown only as set or not set\n"
    "  set KEY VALUE        KEY is relayURL, deviceID, deviceName or maxClipboardBytes\n"
    "  unset KEY            removes a setting, so that its default applies\n"
    "  set-secret SECRET    SECRET is pairingCode or relayToken; the value is read from\n"
    "                       standard input (typed without echo on a terminal, otherwise the\n"
    "                       first line), never from the command line\n"
    "\n"
    "  relayURL             wss://HOST[:PORT]/PATH, or ws:// to localhost, 127.0.0.1 or [::1]\n"
    "  deviceID, deviceName how this device introduces itself to the relay\n"
    "  maxClipboardBytes    the largest item a share may send, in bytes (default 26214400)\n"
    "\n"
    "Preferences are kept in $XDG_CONFIG_HOME/group.app.quintarrow.Quintarrow/preferences.json.\n"
    "Secrets go to the Secret Service, or to the file store named by\n"
    "QUINTARROW_SECRET_STORE=file:PATH.\n";

}  // namespace quintarrow
