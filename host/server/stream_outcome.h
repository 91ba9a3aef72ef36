// How a stream that a worker fills (a folder's zip, a restore's progress)
// ended, for the connection that sends it on: told once, by the dispatcher
// on its loop, when the worker says whether it wrote the stream to its
// end or when the worker is lost; awaited by the connection, on its own
// loop, once the pipe has ended. Only a whole stream gets its last chunk:
// one cut short is cut off, so that the client sees the failure.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

#include <boost/asio.hpp>

namespace orva {

class StreamOutcome {
public:
    // The first call counts; `whole`: the worker wrote the stream to its end.
    void Tell(bool whole) {
        std::function<void(bool)> then;
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            if (told_) return;
            told_ = true;
            whole_ = whole;
            then = std::move(then_);
        }
        if (then) then(whole);
    }

    // `then` runs on `executor` with the outcome, once it is known.
    void Await(boost::asio::any_io_executor executor, std::function<void(bool)> then) {
        std::function<void(bool)> posted = [executor, then = std::move(then)](bool whole) {
            boost::asio::post(executor, [then, whole] { then(whole); });
        };
        bool whole = false;
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            if (!told_) {
                then_ = std::move(posted);
                return;
            }
            whole = whole_;
        }
        posted(whole);
    }

private:
    std::mutex mutex_;
    bool told_ = false;
    bool whole_ = false;
    std::function<void(bool)> then_;
};

}  // namespace orva
