// An unbounded first-in first-out channel of sample chunks from the audio driver's thread to the
// recorder thread. Any number of senders, one receiver; a chunk sent after the receiver is gone
// is dropped. Sending takes a short lock and never waits for the receiver; receiving never
// blocks. Senders and the receiver may live on different threads.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kesa::audio {

using Chunk = std::vector<float>;

class ChunkChannel {
    struct Shared {
        std::mutex mutex;
        std::deque<Chunk> queue;
        bool receiver_alive = true;
    };

  public:
    class Sender {
      public:
        void send(Chunk chunk) const {
            std::lock_guard lock(shared_->mutex);
            if (shared_->receiver_alive)
                shared_->queue.push_back(std::move(chunk));
        }

      private:
        friend class ChunkChannel;
        explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        std::shared_ptr<Shared> shared_;
    };

    class Receiver {
      public:
        Receiver(Receiver&&) = default;
        Receiver& operator=(Receiver&&) = default;
        ~Receiver() {
            if (!shared_)
                return;
            std::lock_guard lock(shared_->mutex);
            shared_->receiver_alive = false;
            shared_->queue.clear();
        }
        std::optional<Chunk> try_receive() const {
            std::lock_guard lock(shared_->mutex);
            if (shared_->queue.empty())
                return std::nullopt;
            Chunk chunk = std::move(shared_->queue.front());
            shared_->queue.pop_front();
            return chunk;
        }

      private:
        friend class ChunkChannel;
        explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        std::shared_ptr<Shared> shared_;
    };

    static std::pair<Sender, Receiver> make() {
        auto shared = std::make_shared<Shared>();
        return {Sender(shared), Receiver(shared)};
    }
};

}  // namespace kesa::audio
