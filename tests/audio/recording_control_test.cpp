// The recording slot and the recording commands, with recorder threads on a scripted device.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <latch>
#include <regex>

#include "audio/recording_control.hpp"
#include "fake_audio.hpp"
#include "store/settings.hpp"
#include "store/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kesa::audio {
namespace {

namespace fs = std::filesystem;
using test::FakeAudioHost;
using test::FakeClock;

// Collects events from the recorder thread.
struct Events {
    // Guards list. The recorder thread appends through the emitter while the test thread reads in
    // wait_for and count.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::string>> list;

    // The callback captures this, so the Events object must outlive any recorder that still holds
    // it. In the fixture events is declared after slot and so is destroyed before it, which is why
    // TearDown empties the slot first.
    EmitEvent emitter() {
        return [this](std::string_view name, const Json& payload) {
            std::lock_guard lock(mutex);
            list.emplace_back(std::string(name), to_json_text(payload));
            changed.notify_all();
        };
    }
    // Waits (generously) until an event of that name has come.
    std::optional<std::string> wait_for(std::string_view name) {
        // An event that came before the call is found too, because the predicate runs once before
        // the first sleep. The loop does not break at a match, so with several events of one name
        // the payload of the latest is returned.
        std::unique_lock lock(mutex);
        std::optional<std::string> found;
        changed.wait_for(lock, std::chrono::seconds(30), [&] {
            for (auto& [n, p] : list)
                if (n == name)
                    found = p;
            return found.has_value();
        });
        // Still empty after the 30 seconds, so a missing event shows as a failed assertion in the
        // caller and not as a hang.
        return found;
    }
    size_t count(std::string_view name) {
        std::lock_guard lock(mutex);
        return std::count_if(list.begin(), list.end(), [&](auto& e) { return e.first == name; });
    }
};

class RecordingControlTest : public test::StoreTest {
  protected:
    // env.host points at the same fake as host, so what a test sets on host before a start reaches
    // the recorder. A test that assigns another fake to env.host changes the device for later
    // starts and leaves host as it was.
    void SetUp() override {
        StoreTest::SetUp();
        host->one_device("k", "Mic", InputFormat{1, 16000, SampleFormat::F32});
        env.host = host;
        env.clock = clock;
    }
    // Runs while events, clock and host still exist, so a recording that a test left in the slot,
    // or left behind by a failed assertion, ends before the objects it uses are destroyed.
    void TearDown() override { cancel_recording(slot); }

    fs::path audio_dir() const { return db->files_dir() / "audio"; }
    // The temporary stream is closed at the end of the statement, so the file with its one byte is
    // on disk when touch returns. An existing file is truncated and written again.
    void touch(const std::string& name) { std::ofstream(audio_dir() / name) << "x"; }

    std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
    // Starts frozen. The limit test is the one that sets frozen to false, because it needs
    // recorded time to run on to the limit.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(/*frozen=*/true);
    RecorderEnv env;
    RecorderSlot slot;
    Events events;
};

TEST_F(RecordingControlTest, StartThenStopGivesTheResultAndEmptiesTheSlot) {
    auto started = start_recording(*db, slot, "memo", events.emitter(), env);
    ASSERT_TRUE(started) << started.error().text;
    // regex_match must cover the whole string, so a prefix such as "test-" would fail for a memo.
    // The 7 that opens the third group and the 8, 9, a or b that opens the fourth are the version
    // and variant digits of a version 7 UUID.
    EXPECT_TRUE(std::regex_match(*started, std::regex("audio/[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-"
                                                      "[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.wav")))
        << *started;
    ASSERT_TRUE(slot.active);

    // A second start is refused and leaves the first running.
    auto again = start_recording(*db, slot, "memo", events.emitter(), env);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "Recording already in progress");
    ASSERT_TRUE(slot.active);

    auto stopped = stop_recorder(slot);
    ASSERT_TRUE(stopped) << stopped.error().text;
    // start_recording answers a path relative to the files folder, stop_recorder the full one.
    // Joining the folder and the first must give the second.
    EXPECT_EQ(stopped->path, (db->files_dir() / *started).string());
    EXPECT_TRUE(fs::exists(db->files_dir() / *started));
    EXPECT_FALSE(slot.active);

    // The first stop emptied the slot, so a repeated stop is an error and does not give the old
    // result again.
    auto second = stop_recorder(slot);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text, "No active recording");
}

TEST_F(RecordingControlTest, StopMicTestAnswersTheRelativePath) {
    auto started = start_recording(*db, slot, "test", events.emitter(), env);
    ASSERT_TRUE(started);
    EXPECT_TRUE(started->starts_with("audio/test-")) << *started;
    auto stopped = stop_mic_test(slot, db->files_dir());
    ASSERT_TRUE(stopped);
    // Unlike stop_recorder, this stop gives back the same relative form that the start answered.
    EXPECT_EQ(stopped->path, *started);
    auto again = stop_mic_test(slot, db->files_dir());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "No active recording");
}

TEST_F(RecordingControlTest, StartingATestDeletesOnlyOldTestRecordings) {
    const std::vector<std::string> removed{"test-1.wav", "test-x.wav"};
    // Near misses, one for each part of the rule: the prefix in another case, the extension in
    // another case, no hyphen, another prefix, and text after the extension. Each must survive, so
    // the match is exact on "test-" at the front and ".wav" at the end.
    const std::vector<std::string> kept{"TEST-1.wav", "test-1.WAV", "test.wav", "other.wav",
                                        "test-1.wav.bak"};
    struct Case {
        std::string kind;
        bool busy;  // a recording is already active: the start fails after the deletion
        bool deletes;
    };
    // The kind is compared by case as well: "Test" neither deletes anything nor gets a "test-"
    // name. In the last case the start is refused, yet the old tests are gone, so the deletion
    // comes before the check for a busy slot.
    for (const auto& c : std::vector<Case>{{"test", false, true},
                                           {"Test", false, false},
                                           {"memo", false, false},
                                           {"test", true, true}}) {
        // Written anew for each case, since an earlier one may have deleted them.
        for (const auto& n : removed) touch(n);
        for (const auto& n : kept) touch(n);
        if (c.busy) {
            ASSERT_TRUE(start_recording(*db, slot, "memo", events.emitter(), env));
        }
        auto started = start_recording(*db, slot, c.kind, events.emitter(), env);
        if (c.busy) {
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error().text, "Recording already in progress");
        } else {
            ASSERT_TRUE(started) << started.error().text;
            // Compares two truth values: the name has the prefix exactly when the kind is "test".
            EXPECT_EQ(started->starts_with("audio/test-"), c.kind == "test") << *started;
        }
        for (const auto& n : removed)
            EXPECT_EQ(fs::exists(audio_dir() / n), !c.deletes) << c.kind << " " << n;
        for (const auto& n : kept) EXPECT_TRUE(fs::exists(audio_dir() / n)) << c.kind << " " << n;
        // Frees the slot, or the next case would be refused as busy.
        cancel_recording(slot);
    }
}

// A memo's id may start with "test-" (a restored backup's, the server's), and its file is then
// named like a microphone test: a test removes only the files that no memo or note names,
// whether the microphone then starts or not.
TEST_F(RecordingControlTest, ATestLeavesEveryFileTheLibraryNames) {
    // Three ways a row can name a file that looks like a microphone test: a note's own audio, a
    // live memo, and below them a memo with deleted_at set. The file of the soft-deleted memo must
    // stay too.
    sql("INSERT INTO notes(id,title,updated_at,audio_path) VALUES('n','t',1,'audio/test-own.wav')");
    sql("INSERT INTO audio_attachments(id,note_id,audio_path,updated_at) "
        "VALUES('test-memo','n','audio/test-memo.wav',1)");
    sql("INSERT INTO audio_attachments(id,note_id,audio_path,updated_at,deleted_at) "
        "VALUES('test-1','n','audio/test-1.wav',1,2)");
    const std::vector<std::string> named{"test-own.wav", "test-memo.wav", "test-1.wav"};
    for (bool microphone : {true, false}) {
        SCOPED_TRACE(microphone ? "with a microphone" : "without one");
        // A fake on which one_device was not called has no microphone. This round must come
        // second, because the replaced env.host is not put back.
        if (!microphone)
            env.host = std::make_shared<FakeAudioHost>();
        for (const auto& n : named) touch(n);
        touch("test-old.wav");
        auto started = start_recording(*db, slot, "test", events.emitter(), env);
        if (microphone) {
            ASSERT_TRUE(started) << started.error().text;
        } else {
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error().text, "No microphone input device found");
        }
        for (const auto& n : named) EXPECT_TRUE(fs::exists(audio_dir() / n)) << n;
        // Gone in both rounds, so the clean-up does not depend on the device being found.
        EXPECT_FALSE(fs::exists(audio_dir() / "test-old.wav"));
        cancel_recording(slot);
    }
}

TEST_F(RecordingControlTest, CancelStopsDeletesTheFileAndIsHarmlessWhenIdle) {
    cancel_recording(slot);
    EXPECT_FALSE(slot.active);
    auto started = start_recording(*db, slot, "command", events.emitter(), env);
    ASSERT_TRUE(started);
    cancel_recording(slot);
    EXPECT_FALSE(slot.active);
    EXPECT_FALSE(fs::exists(db->files_dir() / *started));
    // Read right after the cancel with no wait, so the stream must be closed before
    // cancel_recording returns. The count of 1 also shows that the cancel on the empty slot closed
    // nothing.
    EXPECT_EQ(host->closes.load(), 1);
}

TEST_F(RecordingControlTest, SelectedMicrophoneComesFromTheSettings) {
    // The settings hold the microphone's name while the host opens by key, so "USB Mic" has to
    // lead to "k2". That device needs its own format here, as SetUp described just "k".
    host->devices = std::vector<InputDevice>{{"k", "Mic"}, {"k2", "USB Mic"}};
    host->formats.emplace("k2", InputFormat{1, 16000, SampleFormat::F32});
    auto settings = store::default_local_settings();
    settings.selected_mic = "USB Mic";
    ASSERT_TRUE(store::save_local_settings(*db, settings));
    ASSERT_TRUE(start_recording(*db, slot, "memo", events.emitter(), env));
    ASSERT_TRUE(stop_recorder(slot));
    EXPECT_EQ(host->opened_key, "k2");
}

TEST_F(RecordingControlTest, StartFailuresLeaveTheSlotEmpty) {
    // The host's own error text is kept behind a fixed prefix.
    host->open_error = "busy";
    auto r = start_recording(*db, slot, "memo", events.emitter(), env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Failed to open microphone stream: busy");
    EXPECT_FALSE(slot.active);
}

TEST_F(RecordingControlTest, ThreadEndingWithoutAnswerIsAFailedInitialisation) {
    // The exception ends the recorder thread before it has reported that the stream is ready. The
    // caller gets the same text as for a start that takes too long.
    host->before_default = [] { throw std::runtime_error("driver fault"); };
    auto r = start_recording(*db, slot, "memo", events.emitter(), env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Microphone stream failed to initialize");
    EXPECT_FALSE(slot.active);
}

TEST_F(RecordingControlTest, StreamThatDoesNotStartInTimeIsAbandoned) {
    // The host's hooks capture both latches by reference and run on a thread that start_recorder
    // has given up on. The test therefore has to release that thread and wait for its close before
    // these locals go out of scope.
    std::latch release(1);
    std::latch closed(1);
    host->before_open = [&] { release.wait(); };
    host->after_close = [&] { closed.count_down(); };
    // Short, because the open is held back until release is counted down and this start is certain
    // to run into the timeout.
    env.ready_timeout = std::chrono::milliseconds(20);
    auto path = dir / "late.wav";
    auto r = start_recorder(slot, path, std::nullopt, nullptr, nullptr, env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Microphone stream failed to initialize");
    EXPECT_FALSE(slot.active);

    // The abandoned thread goes on by itself: it sees its stop flag at once and still writes.
    release.count_down();
    closed.wait();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The file may be finished only after the stream has closed, so it is polled for. 44 bytes is
    // the size of a plain PCM WAV header, the least a complete file can have.
    while (!fs::exists(path) || fs::file_size(path) < 44) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The slot is free for a new recording (on a fresh device, the old one still being busy).
    auto fresh = std::make_shared<FakeAudioHost>();
    fresh->one_device("k", "Mic", InputFormat{1, 16000, SampleFormat::F32});
    env.host = fresh;
    // The 20 ms were meant for the start that must fail. Kept here, they could make a good start
    // fail on a slow machine.
    env.ready_timeout = kReadyTimeout;
    EXPECT_TRUE(start_recorder(slot, dir / "next.wav", std::nullopt, nullptr, nullptr, env));
}

TEST_F(RecordingControlTest, FaultOnTheRecorderThreadIsReportedByTheStop) {
    // Counted down just before the throw, so the stop below comes after the callback has really
    // run. Without the wait the stop could arrive first and find a healthy recording.
    std::latch faulted(1);
    LevelCallback throwing = [&](float, uint64_t) {
        faulted.count_down();
        throw std::runtime_error("callback fault");
    };
    ASSERT_TRUE(start_recorder(slot, dir / "x.wav", std::nullopt, throwing, nullptr, env));
    faulted.wait();
    auto r = stop_recorder(slot);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Recording thread panicked");
    EXPECT_FALSE(slot.active);
    EXPECT_FALSE(fs::exists(dir / "x.wav"));  // no file that no row will ever name
}

TEST_F(RecordingControlTest, FolderThatCannotBeCreatedIsAnError) {
    // A regular file stands where the recording's parent folder should be, so creating that folder
    // fails with ENOTDIR, which is 20 on Linux.
    std::ofstream(dir / "blocker") << "file";
    auto r = start_recorder(slot, dir / "blocker" / "x.wav", std::nullopt, nullptr, nullptr, env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Not a directory (os error 20)");
}

TEST_F(RecordingControlTest, LimitEventFollowsTheFileAndTheStopAnswersAtOnce) {
    clock->frozen = false;
    // Each tick delivers one sample, so the counts below can be worked out exactly: one level
    // event and one stored sample per tick.
    clock->on_tick = [&](int) { host->deliver_samples<float>({0.25f}); };
    auto started = start_recording(*db, slot, "test", events.emitter(), env);
    ASSERT_TRUE(started);
    auto limit = events.wait_for("kesa:recording-limit-reached");
    ASSERT_TRUE(limit);
    EXPECT_EQ(*limit, R"({"kind":"test"})");
    EXPECT_EQ(events.count("kesa:recording-limit-reached"), 1u);
    // The ticks are 33 ms apart: 5454 of them make 179982 ms, still under three minutes, and the
    // next makes 180015 ms. That is the duration the stop reports below.
    EXPECT_EQ(events.count("kesa:recording-level"), 5455u);
    // The recording stays in the slot until the page stops it.
    ASSERT_TRUE(slot.active);
    EXPECT_EQ(start_recording(*db, slot, "memo", events.emitter(), env).error().text,
              "Recording already in progress");
    // A second microphone test clears old tests, not the finished one the slot still holds.
    touch("test-old.wav");
    EXPECT_EQ(start_recording(*db, slot, "test", events.emitter(), env).error().text,
              "Recording already in progress");
    EXPECT_FALSE(fs::exists(audio_dir() / "test-old.wav"));
    // The name starts with "test-" and no row holds it, so what protects this file is that the
    // slot still does.
    ASSERT_TRUE(fs::exists(db->files_dir() / *started));
    auto stopped = stop_mic_test(slot, db->files_dir());
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->path, *started);
    EXPECT_EQ(stopped->duration_ms, 180015u);
    EXPECT_FALSE(stopped->quiet);
    // One 16-bit sample for each of the 5455 ticks behind the 44-byte header: 44 + 10910 = 10954
    // bytes.
    EXPECT_EQ(fs::file_size(db->files_dir() / *started), 44u + 2 * 5455);
}

// JSON has no number for NaN or infinity, so these levels become null and the payload still
// parses. elapsedMs is kept in either case.
TEST(RecordingEvents, LevelPayloadWritesNullForNonFiniteLevels) {
    EXPECT_EQ(to_json_text(recording_level_payload(0.5f, 33)), R"({"level":0.5,"elapsedMs":33})");
    EXPECT_EQ(to_json_text(recording_level_payload(NAN, 66)), R"({"level":null,"elapsedMs":66})");
    EXPECT_EQ(to_json_text(recording_level_payload(INFINITY, 1)),
              R"({"level":null,"elapsedMs":1})");
}

TEST(RelativeRecordingPath, InsideAndOutsideTheFilesFolder) {
    struct Case {
        std::string files_dir, path, expected;
    };
    // A trailing slash on the folder makes no difference. "/d/filesx" begins with the same
    // characters as "/d/files" but is another folder, so its path comes back unchanged, as does
    // any path outside. Inside the folder a backslash becomes a slash.
    for (const auto& c : std::vector<Case>{
             {"/d/files", "/d/files/audio/a.wav", "audio/a.wav"},
             {"/d/files/", "/d/files/audio/a.wav", "audio/a.wav"},
             {"/d/files", "/d/filesx/audio/a.wav", "/d/filesx/audio/a.wav"},
             {"/d/files", "/other/a.wav", "/other/a.wav"},
             {"/d/files", "/d/files/audio/a\\b.wav", "audio/a/b.wav"},
         }) {
        EXPECT_EQ(relative_recording_path(c.files_dir, c.path), c.expected) << c.path;
    }
}

TEST(ListAudioInputs, NamesDefaultsAndListingFailures) {
    FakeAudioHost host;
    // The device without a name is left out of the list. The default is matched by name and not by
    // key: "d" is marked along with "a", because both are called "Mic".
    host.devices =
        std::vector<InputDevice>{{"a", "Mic"}, {"b", std::nullopt}, {"c", "USB"}, {"d", "Mic"}};
    host.default_device = InputDevice{"a", "Mic"};
    EXPECT_EQ(to_json_text(audio_inputs_json(list_audio_inputs(host))),
              R"([{"id":"Mic","name":"Mic","isDefault":true},)"
              R"({"id":"USB","name":"USB","isDefault":false},)"
              R"({"id":"Mic","name":"Mic","isDefault":true}])");

    host.default_device.reset();
    EXPECT_EQ(to_json_text(audio_inputs_json(list_audio_inputs(host))),
              R"([{"id":"Mic","name":"Mic","isDefault":false},)"
              R"({"id":"USB","name":"USB","isDefault":false},)"
              R"({"id":"Mic","name":"Mic","isDefault":false}])");

    // A default device without a name marks none of the three named ones.
    host.default_device = InputDevice{"x", std::nullopt};
    EXPECT_EQ(list_audio_inputs(host).size(), 3u);
    EXPECT_FALSE(list_audio_inputs(host)[0].is_default);

    // A host that cannot list its devices gives an empty array, not an error.
    host.devices = std::unexpected(Error{"no server"});
    EXPECT_EQ(to_json_text(audio_inputs_json(list_audio_inputs(host))), "[]");
}

}  // namespace
}  // namespace kesa::audio
