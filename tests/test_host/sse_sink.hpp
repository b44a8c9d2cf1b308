// An EventSink that hands every event to the connected server-sent-event streams.
//
// Each stream has its own queue; emit_text appends to all of them and never blocks on a slow
// reader. close() ends every stream. Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/event_sink.hpp"

namespace kesa::test_host {

class SseEventSink : public app::EventSink {
  public:
    class Stream {
      public:
        // The next frame to write; nullopt after the wait passed without one (send a keep-alive)
        // or once the sink is closed (check closed()).
        std::optional<std::string> next(std::chrono::milliseconds wait);
        bool closed() const;

      private:
        friend class SseEventSink;
        mutable std::mutex mutex_;
        std::condition_variable cv_;
        std::deque<std::string> frames_;
        bool closed_ = false;
    };

    std::expected<void, Error> emit_text(std::string_view event,
                                         std::string_view payload_json) override;

    std::shared_ptr<Stream> subscribe();
    void unsubscribe(const std::shared_ptr<Stream>& stream);
    void close();

    // "event: NAME\ndata: PAYLOAD\n\n"; a payload with line breaks gets one data line each.
    static std::string frame(std::string_view event, std::string_view payload_json);

  private:
    std::mutex mutex_;
    std::list<std::shared_ptr<Stream>> streams_;
    bool closed_ = false;
};

}  // namespace kesa::test_host
