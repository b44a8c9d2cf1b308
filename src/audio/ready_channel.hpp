// The one-message channel through which a recorder thread tells its starter whether its stream
// runs. The starter waits with a time limit and also learns when the thread ended without a
// message (its sender was destroyed). A send after the receiver stopped waiting is ignored.
// Sender and receiver may be on different threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kesa::audio {

// Success, or the start-up error text.
using ReadyMessage = std::expected<void, std::string>;

class ReadyChannel {
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<ReadyMessage> message;
        bool sender_gone = false;
    };

  public:
    class Sender {
      public:
        Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
        Sender& operator=(Sender&&) = delete;
        ~Sender() {
            if (!shared_)
                return;
            {
                std::lock_guard lock(shared_->mutex);
                shared_->sender_gone = true;
            }
            shared_->changed.notify_all();
        }
        // Only the first message counts.
        void send(ReadyMessage message) const {
            {
                std::lock_guard lock(shared_->mutex);
                if (shared_->message)
                    return;
                shared_->message = std::move(message);
            }
            shared_->changed.notify_all();
        }

      private:
        friend class ReadyChannel;
        explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        std::shared_ptr<Shared> shared_;
    };

    struct TimedOut {};
    struct Disconnected {};
    using Outcome = std::variant<ReadyMessage, TimedOut, Disconnected>;

    class Receiver {
      public:
        Outcome wait_for(std::chrono::milliseconds timeout) const {
            std::unique_lock lock(shared_->mutex);
            shared_->changed.wait_for(lock, timeout,
                                      [&] { return shared_->message || shared_->sender_gone; });
            if (shared_->message)
                return *shared_->message;
            if (shared_->sender_gone)
                return Disconnected{};
            return TimedOut{};
        }

      private:
        friend class ReadyChannel;
        explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        std::shared_ptr<Shared> shared_;
    };

    static std::pair<Sender, Receiver> make() {
        auto shared = std::make_shared<Shared>();
        return {Sender(shared), Receiver(shared)};
    }
};

}  // namespace kesa::audio
