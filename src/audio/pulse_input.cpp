/*
 * Captures microphone sound through PulseAudio's asynchronous API and presents it as blocking
 * calls. Connection owns a main loop thread and a context: a caller takes the Lock, issues a
 * request and waits, and the callbacks on the loop's thread store the result and signal.
 * PulseAudioHost opens a short-lived connection for each query, while each PulseInputStream keeps
 * one of its own until close. A stream is opened corked, delivers data after start, and must drop
 * its callbacks before its connection goes.
 */
#include "audio/pulse_input.hpp"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace kesa::audio {

namespace {

constexpr pa_usec_t kConnectTimeout = 5 * PA_USEC_PER_SEC;
constexpr pa_usec_t kFragment = 20 * PA_USEC_PER_MSEC;

// Reads the context's last error, so call it right after the failure, before another request can
// replace it.
std::string pulse_error(pa_context* ctx) {
    return pa_strerror(pa_context_errno(ctx));
}

// The stream format PulseAudio delivers for a source whose native format is given: the server
// converts on the fly, so byte order and the 24-bit forms become their native-order relatives.
std::expected<std::pair<SampleFormat, pa_sample_format_t>, Error> delivered_format(
    pa_sample_format_t native) {
    switch (native) {
        case PA_SAMPLE_U8:
            return std::pair{SampleFormat::U8, PA_SAMPLE_U8};
        // The two companded 8-bit forms are widened to 16 bits, and the 24-bit forms below to 32,
        // so the conversion loses no precision.
        case PA_SAMPLE_ALAW:
        case PA_SAMPLE_ULAW:
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S16BE:
            return std::pair{SampleFormat::I16, PA_SAMPLE_S16NE};
        case PA_SAMPLE_S24LE:
        case PA_SAMPLE_S24BE:
        case PA_SAMPLE_S24_32LE:
        case PA_SAMPLE_S24_32BE:
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_S32BE:
            return std::pair{SampleFormat::I32, PA_SAMPLE_S32NE};
        case PA_SAMPLE_FLOAT32LE:
        case PA_SAMPLE_FLOAT32BE:
            return std::pair{SampleFormat::F32, PA_SAMPLE_FLOAT32NE};
        default:
            return fail("Invalid sample format");
    }
}

// Accepts exactly the four formats delivered_format can produce, so a format from
// default_input_format always passes; the other SampleFormat values are refused.
std::expected<pa_sample_format_t, Error> pulse_format(SampleFormat format) {
    switch (format) {
        case SampleFormat::U8:
            return PA_SAMPLE_U8;
        case SampleFormat::I16:
            return PA_SAMPLE_S16NE;
        case SampleFormat::I32:
            return PA_SAMPLE_S32NE;
        case SampleFormat::F32:
            return PA_SAMPLE_FLOAT32NE;
        default:
            return fail("Invalid sample format");
    }
}

// One connection to the server: a threaded main loop and a ready context. Every use of the
// context happens with the loop's lock held (Lock).
class Connection {
  public:
    // From here on c's destructor undoes whatever was set up, so the early returns need no cleanup
    // beyond the timer. The Lock is declared after c and is therefore released before a failed c
    // is destroyed.
    static std::expected<std::unique_ptr<Connection>, Error> open() {
        std::unique_ptr<Connection> c(new Connection());
        c->loop_ = pa_threaded_mainloop_new();
        if (!c->loop_)
            return fail("Failed to create the audio main loop");
        c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "Kesa");
        if (!c->ctx_)
            return fail("Failed to create the audio context");
        // Registered before connecting, so that no state change goes by without a signal.
        pa_context_set_state_callback(c->ctx_, &Connection::on_state, c.get());
        // The null server name means the default server, and NOAUTOSPAWN makes a missing server an
        // error instead of starting one.
        if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return fail(pulse_error(c->ctx_));
        if (pa_threaded_mainloop_start(c->loop_) < 0)
            return fail("Failed to start the audio main loop");
        c->started_ = true;
        Lock lock(*c);
        // Without the timer, a server that accepts the connection but never answers would keep the
        // wait below asleep for good. The timer can be null, hence the check before each
        // time_free.
        pa_time_event* timer = pa_context_rttime_new(c->ctx_, pa_rtclock_now() + kConnectTimeout,
                                                     &Connection::on_timeout, c.get());
        // A wake only says that something happened, so the state is read again each time. Ready is
        // tested before the timeout: a connection that became ready just as the timer fired still
        // counts.
        for (;;) {
            auto state = pa_context_get_state(c->ctx_);
            if (state == PA_CONTEXT_READY)
                break;
            if (!PA_CONTEXT_IS_GOOD(state)) {
                if (timer)
                    pa_threaded_mainloop_get_api(c->loop_)->time_free(timer);
                return fail(pulse_error(c->ctx_));
            }
            if (c->timed_out_) {
                if (timer)
                    pa_threaded_mainloop_get_api(c->loop_)->time_free(timer);
                return fail(pa_strerror(PA_ERR_TIMEOUT));
            }
            pa_threaded_mainloop_wait(c->loop_);
        }
        if (timer)
            pa_threaded_mainloop_get_api(c->loop_)->time_free(timer);
        return c;
    }

    // The order matters. The callback is removed before the disconnect, so that state change no
    // longer reaches this object. The loop is stopped with its lock released, because stopping
    // joins a thread that may need the lock. The context is given up before the loop it was
    // created on is freed.
    ~Connection() {
        if (ctx_) {
            if (started_)
                pa_threaded_mainloop_lock(loop_);
            pa_context_set_state_callback(ctx_, nullptr, nullptr);
            pa_context_disconnect(ctx_);
            if (started_)
                pa_threaded_mainloop_unlock(loop_);
        }
        if (started_)
            pa_threaded_mainloop_stop(loop_);
        if (ctx_)
            pa_context_unref(ctx_);
        if (loop_)
            pa_threaded_mainloop_free(loop_);
    }

    // Holds the loop's lock for a scope. Waiting on the loop gives the lock up while asleep, which
    // is what lets the callbacks run in the meantime.
    class Lock {
      public:
        explicit Lock(Connection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        pa_threaded_mainloop* loop_;
    };

    pa_context* ctx() const { return ctx_; }
    pa_threaded_mainloop* loop() const { return loop_; }
    void signal() { pa_threaded_mainloop_signal(loop_, 0); }

    // Waits, lock held, until the operation is done or cancelled; gives false when the
    // operation could not be issued.
    bool finish(pa_operation* op) {
        // A null operation means the request was refused at once and no callback will come, so
        // waiting would never end.
        if (!op)
            return false;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
        pa_operation_unref(op);
        return true;
    }

    // Called on the loop's thread when the context changes, after it is ready too.
    std::function<void(pa_context_state_t)> on_context_state;

  private:
    Connection() = default;

    // Runs on the loop's thread, which holds the lock during callbacks. The signal wakes a waiter
    // in Connection::open or PulseInputStream::open to look at the state again.
    static void on_state(pa_context* ctx, void* self) {
        auto* c = static_cast<Connection*>(self);
        if (c->on_context_state)
            c->on_context_state(pa_context_get_state(ctx));
        c->signal();
    }
    static void on_timeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
        auto* c = static_cast<Connection*>(self);
        c->timed_out_ = true;
        c->signal();
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
    // Tells the destructor whether there is a thread to lock against and to stop.
    bool started_ = false;
    // Set on the loop's thread and read by open, both under the loop's lock, so a plain bool is
    // enough.
    bool timed_out_ = false;
};

// Owns copies of the strings, because PulseAudio's own record is valid only during the callback.
struct SourceInfo {
    std::string name;
    std::string description;
    bool monitor = false;
    pa_sample_spec spec{};
};

// Lives on the stack of query_sources, which waits for the operation to end before it returns, so
// the pointer given to the callback stays valid.
struct SourceQuery {
    Connection* connection;
    std::vector<SourceInfo> sources;
    bool failed = false;
};

// Called once per source with eol 0, then once more with a positive eol at the end of the list or
// a negative one on an error.
void collect_source(pa_context*, const pa_source_info* info, int eol, void* self) {
    auto* q = static_cast<SourceQuery*>(self);
    if (eol < 0)
        q->failed = true;
    if (eol == 0 && info) {
        SourceInfo s;
        s.name = info->name ? info->name : "";
        s.description = info->description ? info->description : "";
        // A monitor source names the sink it listens to; a real input has PA_INVALID_INDEX here.
        s.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
        s.spec = info->sample_spec;
        q->sources.push_back(std::move(s));
    }
    q->connection->signal();
}

InputDevice device_of(const SourceInfo& s) {
    return InputDevice{s.name, s.description.empty() ? s.name : s.description};
}

// A null name asks for all sources, otherwise for that one. Takes the Lock itself, so callers must
// not hold it. An unknown name arrives as a negative eol and so becomes an error, not an empty
// list.
std::expected<std::vector<SourceInfo>, Error> query_sources(Connection& c, const char* name) {
    Connection::Lock lock(c);
    SourceQuery q{&c, {}, false};
    pa_operation* op = name ? pa_context_get_source_info_by_name(c.ctx(), name, collect_source, &q)
                            : pa_context_get_source_info_list(c.ctx(), collect_source, &q);
    if (!c.finish(op) || q.failed)
        return fail(pulse_error(c.ctx()));
    return std::move(q.sources);
}

class PulseInputStream final : public InputStream {
  public:
    static std::expected<std::unique_ptr<PulseInputStream>, Error> open(const InputDevice& device,
                                                                        const InputFormat& format,
                                                                        DataCallback on_data,
                                                                        ErrorCallback on_error) {
        // The format and the sample spec are checked first, so a bad request fails without
        // contacting the server.
        auto pa_format = TRY(pulse_format(format.sample_format));
        pa_sample_spec spec{pa_format, format.sample_rate, static_cast<uint8_t>(format.channels)};
        if (!pa_sample_spec_valid(&spec))
            return fail(pa_strerror(PA_ERR_INVALID));
        auto connection = TRY(Connection::open());
        std::unique_ptr<PulseInputStream> s(new PulseInputStream());
        s->connection_ = std::move(connection);
        s->on_data_ = std::move(on_data);
        s->on_error_ = std::move(on_error);
        Connection& c = *s->connection_;
        // Declared after s, so on a failed return the lock is released before s is destroyed and
        // close() takes it again.
        Connection::Lock lock(c);
        s->stream_ = pa_stream_new(c.ctx(), "Kesa recording", &spec, nullptr);
        if (!s->stream_)
            return fail(pulse_error(c.ctx()));
        // The object stays at this address when the unique_ptr is moved out, so the callbacks may
        // keep the raw pointer until close() removes them.
        PulseInputStream* self = s.get();
        c.on_context_state = [self](pa_context_state_t state) {
            if (!PA_CONTEXT_IS_GOOD(state))
                self->report(pulse_error(self->connection_->ctx()));
        };
        pa_stream_set_state_callback(s->stream_, &PulseInputStream::on_state, self);
        pa_stream_set_read_callback(s->stream_, &PulseInputStream::on_read, self);
        pa_buffer_attr attr;
        // All bits set is PulseAudio's "let the server choose" for each field; only fragsize is
        // then given a value.
        std::memset(&attr, 0xff, sizeof attr);
        // For 48000 Hz, two channels and F32, a second takes 384000 bytes, so 20 ms give fragments
        // of 7680 bytes.
        attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragment, &spec));
        // Corked: no samples flow until start(). ADJUST_LATENCY asks for a source latency that
        // suits fragsize, and DONT_MOVE keeps the stream on the chosen device.
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED |
                                                    PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(s->stream_, device.key.c_str(), &attr, flags) < 0)
            return fail(pulse_error(c.ctx()));
        for (;;) {
            auto state = pa_stream_get_state(s->stream_);
            if (state == PA_STREAM_READY)
                break;
            if (!PA_STREAM_IS_GOOD(state))
                return fail(pulse_error(c.ctx()));
            pa_threaded_mainloop_wait(c.loop());
        }
        // Set last: until now a failure is told by the return value alone, and from now on
        // report() passes it to on_error_.
        s->ready_ = true;
        return s;
    }

    ~PulseInputStream() override { close(); }

    std::expected<void, Error> start() override {
        Connection& c = *connection_;
        Connection::Lock lock(c);
        if (!stream_)
            return fail(pa_strerror(PA_ERR_BADSTATE));
        int success = 0;
        // PulseAudio takes a plain function pointer, so the lambda cannot capture and gets its
        // data through this struct. Both locals outlive the callback because finish() waits for
        // it.
        struct Done {
            Connection* c;
            int* success;
        } done{&c, &success};
        auto on_done = [](pa_stream*, int ok, void* d) {
            auto* done = static_cast<Done*>(d);
            *done->success = ok;
            done->c->signal();
        };
        // The 0 uncorks. The request may be issued and still be refused by the server, so success
        // is checked as well.
        if (!c.finish(pa_stream_cork(stream_, 0, on_done, &done)) || !success)
            return fail(pulse_error(c.ctx()));
        return {};
    }

    void close() override {
        if (!connection_)
            return;
        {
            // Callbacks run with this lock held, so none is under way here, and once they are
            // cleared none can follow.
            Connection::Lock lock(*connection_);
            connection_->on_context_state = nullptr;
            if (stream_) {
                pa_stream_set_state_callback(stream_, nullptr, nullptr);
                pa_stream_set_read_callback(stream_, nullptr, nullptr);
                pa_stream_disconnect(stream_);
                pa_stream_unref(stream_);
                stream_ = nullptr;
            }
        }
        // Done after the lock is released, since this stops and joins the loop's thread. The empty
        // pointer also makes a second close() return at once.
        connection_.reset();
        on_data_ = nullptr;
        on_error_ = nullptr;
    }

  private:
    PulseInputStream() = default;

    void report(const std::string& text) {
        if (ready_ && on_error_)
            on_error_(text);
    }

    // Only a failed or terminated stream is reported, but each change is signalled, because open()
    // waits for the ready state.
    static void on_state(pa_stream* stream, void* self) {
        auto* s = static_cast<PulseInputStream*>(self);
        if (pa_stream_get_state(stream) == PA_STREAM_FAILED ||
            pa_stream_get_state(stream) == PA_STREAM_TERMINATED)
            s->report(pulse_error(s->connection_->ctx()));
        s->connection_->signal();
    }

    // Empties the buffer in one call, fragment by fragment. The data is PulseAudio's own memory
    // and valid only until the drop, so on_data_ must copy what it keeps.
    static void on_read(pa_stream* stream, size_t, void* self) {
        auto* s = static_cast<PulseInputStream*>(self);
        for (;;) {
            const void* data = nullptr;
            size_t bytes = 0;
            // Zero bytes means an empty buffer, where there is nothing to drop. A hole has a null
            // pointer but a size above zero, so it goes on to the drop; otherwise the same hole
            // would be peeked again forever.
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
                return;
            // A hole (no data for a stretch) is skipped, not filled.
            if (data && s->on_data_)
                s->on_data_(std::span(static_cast<const std::byte*>(data), bytes));
            pa_stream_drop(stream);
        }
    }

    std::unique_ptr<Connection> connection_;
    pa_stream* stream_ = nullptr;
    bool ready_ = false;
    DataCallback on_data_;
    ErrorCallback on_error_;
};

// Keeps no state between calls: each method opens its own connection, so calls from several
// threads share nothing here.
class PulseAudioHost final : public AudioHost {
  public:
    std::expected<std::vector<InputDevice>, Error> input_devices() override {
        auto c = TRY(Connection::open());
        auto sources = TRY(query_sources(*c, nullptr));
        std::vector<InputDevice> out;
        for (const auto& s : sources) {
            if (!s.monitor)
                out.push_back(device_of(s));
        }
        return out;
    }

    std::optional<InputDevice> default_input_device() override {
        auto c = Connection::open();
        if (!c)
            return std::nullopt;
        std::string name;
        {
            // The lock is confined to this block because query_sources takes it again below.
            Connection::Lock lock(**c);
            struct Query {
                Connection* c;
                std::string* name;
            } q{c->get(), &name};
            auto on_info = [](pa_context*, const pa_server_info* info, void* d) {
                auto* q = static_cast<Query*>(d);
                if (info && info->default_source_name)
                    *q->name = info->default_source_name;
                q->c->signal();
            };
            if (!(*c)->finish(pa_context_get_server_info((*c)->ctx(), on_info, &q)))
                return std::nullopt;
        }
        if (name.empty())
            return std::nullopt;
        // The server information holds only the name; the description and the monitor flag need
        // this second query.
        auto sources = query_sources(**c, name.c_str());
        if (!sources || sources->empty())
            return std::nullopt;
        if (!sources->front().monitor)
            return device_of(sources->front());
        // A monitor records what the speakers play, never the user's voice: the first real
        // input stands in for it, and without one there is no microphone.
        auto all = query_sources(**c, nullptr);
        if (!all)
            return std::nullopt;
        for (const auto& s : *all) {
            if (!s.monitor)
                return device_of(s);
        }
        return std::nullopt;
    }

    std::expected<InputFormat, Error> default_input_format(const InputDevice& device) override {
        auto c = TRY(Connection::open());
        auto sources = TRY(query_sources(*c, device.key.c_str()));
        if (sources.empty())
            return fail(pa_strerror(PA_ERR_NOENTITY));
        // The rate and channel count are passed on as they are and only the sample format is
        // mapped: a 24-bit stereo source at 48000 Hz is answered as I32, 2 channels, 48000.
        const pa_sample_spec& spec = sources.front().spec;
        auto [format, pa_format] = TRY(delivered_format(spec.format));
        (void)pa_format;
        return InputFormat{spec.channels, spec.rate, format};
    }

    std::expected<std::unique_ptr<InputStream>, Error> open_input_stream(
        const InputDevice& device, const InputFormat& format, DataCallback on_data,
        ErrorCallback on_error) override {
        auto stream =
            TRY(PulseInputStream::open(device, format, std::move(on_data), std::move(on_error)));
        return std::unique_ptr<InputStream>(std::move(stream));
    }
};

}  // namespace

std::shared_ptr<AudioHost> make_pulse_audio_host() {
    return std::make_shared<PulseAudioHost>();
}

std::shared_ptr<AudioHost> system_audio_host() {
    // A local static is initialised once even when several threads call at the same time, so all
    // callers share one host.
    static std::shared_ptr<AudioHost> host = make_pulse_audio_host();
    return host;
}

}  // namespace kesa::audio
