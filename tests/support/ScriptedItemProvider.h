#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ItemProvider.h"
#include "platform/MainThread.h"

namespace quintarrow::test {

/// An item provider whose answers the test scripts per request kind and type. Each completion
/// runs on a thread of its own, as a host's provider would; requests must come from the main
/// thread (recorded, so that tests can assert it). An unscripted request fails with the
/// platform's "unavailable" error. `Answer::dropped` destroys the completion without calling
/// it; `Answer::twice` calls it a second time with an error after the first answer.
class ScriptedItemProvider : public ItemProvider {
public:
    struct Answer {
        std::optional<ProvidedItem> item;
        std::optional<ByteBuffer> bytes;
        std::optional<boost::urls::url> file;
        std::exception_ptr error;
        bool dropped = false;
        bool twice = false;
        /// Run on the completion's thread after the completion has returned.
        std::function<void()> afterCompletion;
        /// When set, the completion waits for it before answering.
        std::shared_future<void> release;
    };

    explicit ScriptedItemProvider(std::vector<std::string> types,
                                  std::optional<std::string> suggestedName = std::nullopt)
        : m_types(std::move(types)), m_suggestedName(std::move(suggestedName)) {}
    ~ScriptedItemProvider() override {
        for (std::thread& thread : m_threads) thread.join();
    }

    void onItem(const std::string& type, Answer answer) { m_items[type] = std::move(answer); }
    void onData(const std::string& type, Answer answer) { m_data[type] = std::move(answer); }
    void onFile(const std::string& type, Answer answer) { m_files[type] = std::move(answer); }

    std::vector<std::string> registeredTypeIdentifiers() const override { return m_types; }
    std::optional<std::string> suggestedName() const override { return m_suggestedName; }

    void loadItem(const std::string& type, ItemCompletion completion) override {
        respond(
            "item " + type, find(m_items, type),
            [completion](const Answer& a) { completion(a.item, a.error); }, completion);
    }
    void loadDataRepresentation(const std::string& type, DataCompletion completion) override {
        respond(
            "data " + type, find(m_data, type),
            [completion](const Answer& a) { completion(a.bytes, a.error); }, completion);
    }
    void loadFileRepresentation(const std::string& type, FileCompletion completion) override {
        respond(
            "file " + type, find(m_files, type),
            [completion](const Answer& a) { completion(a.file, a.error); }, completion);
    }

    /// Every request so far, as "item <type>", "data <type>" or "file <type>", in order.
    std::vector<std::string> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    bool requestsCameFromMainThread() const { return !m_requestOffMainThread; }
    bool completionsRanOffMainThread() const { return !m_completionOnMainThread; }

private:
    static Answer find(const std::map<std::string, Answer>& answers, const std::string& type) {
        const auto found = answers.find(type);
        if (found != answers.end()) return found->second;
        Answer unavailable;
        unavailable.error = itemUnavailableError(type);
        return unavailable;
    }

    template <typename Call, typename Completion>
    void respond(std::string request, Answer scripted, Call call, Completion completion) {
        if (!isMainThread()) m_requestOffMainThread = true;
        std::lock_guard lock(m_mutex);
        m_requests.push_back(std::move(request));
        if (scripted.dropped) {
            // The completion is destroyed on another thread without being called.
            m_threads.emplace_back([completion = std::move(completion)]() mutable {
                Completion gone = std::move(completion);
            });
            return;
        }
        m_threads.emplace_back([this, scripted = std::move(scripted), call = std::move(call)] {
            if (isMainThread()) m_completionOnMainThread = true;
            if (scripted.release.valid()) scripted.release.wait();
            call(scripted);
            if (scripted.twice) {
                Answer second;
                second.error = std::make_exception_ptr(std::runtime_error("second call"));
                call(second);
            }
            if (scripted.afterCompletion) scripted.afterCompletion();
        });
    }

    std::vector<std::string> m_types;
    std::optional<std::string> m_suggestedName;
    std::map<std::string, Answer> m_items;
    std::map<std::string, Answer> m_data;
    std::map<std::string, Answer> m_files;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::vector<std::thread> m_threads;
    std::atomic<bool> m_requestOffMainThread{false};
    std::atomic<bool> m_completionOnMainThread{false};
};

}  // namespace quintarrow::test
