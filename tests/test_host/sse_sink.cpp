/*
 * Fans events out to subscribed streams as server-sent event text. Emitting appends a copy of the
 * frame to each stream's queue and wakes its reader, which blocks in next(). Where both mutexes
 * are needed, the sink's is taken before the stream's.
 */
#include "sse_sink.hpp"

namespace kesa::test_host {

std::optional<std::string> SseEventSink::Stream::next(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, wait, [&] { return closed_ || !frames_.empty(); });
    // Frames queued before closing are still handed out, so nullopt means a timeout or a closed
    // stream with nothing left.
    if (frames_.empty())
        return std::nullopt;
    std::string frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
}

bool SseEventSink::Stream::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::string SseEventSink::frame(std::string_view event, std::string_view payload_json) {
    std::string out = "event: " + std::string(event) + "\n";
    size_t start = 0;
    while (true) {
        size_t end = payload_json.find('\n', start);
        // Each payload line gets its own data field: "a\nb" becomes "data: a" and "data: b". On
        // the last line end is npos, and substr clamps the huge length to what remains.
        out += "data: " + std::string(payload_json.substr(start, end - start)) + "\n";
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return out + "\n";
}

std::expected<void, Error> SseEventSink::emit_text(std::string_view event,
                                                   std::string_view payload_json) {
    if (!app::is_valid_event_name(event))
        return fail("invalid event name");
    std::string text = frame(event, payload_json);
    std::lock_guard lock(mutex_);
    for (const auto& stream : streams_) {
        {
            std::lock_guard stream_lock(stream->mutex_);
            stream->frames_.push_back(text);
        }
        stream->cv_.notify_all();
    }
    return {};
}

std::shared_ptr<SseEventSink::Stream> SseEventSink::subscribe() {
    auto stream = std::make_shared<Stream>();
    std::lock_guard lock(mutex_);
    // A subscriber arriving after close() has missed its wake-up, so the stream starts closed and
    // next() does not wait.
    if (closed_)
        stream->closed_ = true;
    streams_.push_back(stream);
    return stream;
}

void SseEventSink::unsubscribe(const std::shared_ptr<Stream>& stream) {
    std::lock_guard lock(mutex_);
    streams_.remove(stream);
}

void SseEventSink::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto& stream : streams_) {
        {
            std::lock_guard stream_lock(stream->mutex_);
            stream->closed_ = true;
        }
        stream->cv_.notify_all();
    }
}

}  // namespace kesa::test_host
