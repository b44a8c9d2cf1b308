// A real library database in a temporary folder, with helpers to put rows and audio files in it.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "store/database.hpp"
#include "store/schema.hpp"
#include "support/temp_dir.hpp"

namespace kesa::test {

// Letters that deflate cannot shrink much, from a fixed seed.
inline std::string incompressible_text(size_t n) {
    std::string out(n, 'a');
    uint32_t x = 12345;
    for (char& c : out) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>('a' + (x >> 16) % 26);
    }
    return out;
}

// While it lives, no file of this process may grow beyond bytes: writes past it fail with
// EFBIG, as on a full disk.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

struct Library {
    TempDir dir;
    std::shared_ptr<store::Database> db;

    Library() {
        auto opened = store::open_library_database(dir.path() / "data");
        if (!opened) {
            ADD_FAILURE() << opened.error().text;
            std::abort();
        }
        db = *opened;
    }

    const std::filesystem::path& files() const { return db->files_dir(); }

    template <class... Args>
    void run(std::string_view sql, const Args&... args) {
        auto guard = db->lock();
        auto done = guard->run(sql, args...);
        ASSERT_TRUE(done) << done.error().text << "\n" << sql;
    }

    int64_t count(const std::string& sql) {
        auto guard = db->lock();
        auto stmt = guard->prepare(sql);
        EXPECT_TRUE(stmt) << sql;
        auto row = stmt->step();
        EXPECT_TRUE(row && *row) << sql;
        return stmt->int64(0);
    }

    std::optional<std::string> text(const std::string& sql) {
        auto guard = db->lock();
        auto stmt = guard->prepare(sql);
        EXPECT_TRUE(stmt) << sql;
        auto row = stmt->step();
        EXPECT_TRUE(row && *row) << sql;
        return stmt->opt_text(0);
    }

    void write_audio(const std::string& relative, const std::string& bytes) {
        auto path = files() / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }

    void add_folder(const std::string& id, const std::string& name) {
        run("INSERT INTO folders(id,name,revision,updated_at) VALUES(?1,?2,1,1)", id, name);
    }
    void add_note(const std::string& id, const std::string& title, const std::string& kind = "NOTE",
                  std::optional<std::string> folder = std::nullopt) {
        run("INSERT INTO notes(id,title,folder_id,revision,updated_at,kind) "
            "VALUES(?1,?2,?3,1,10,?4)",
            id, title, folder, kind);
        run("INSERT INTO note_text(note_id,body) VALUES(?1,?2)", id, title);
    }
    void add_attachment(const std::string& id, const std::string& note, const std::string& path,
                        std::optional<std::string> transcript = std::nullopt,
                        std::optional<int64_t> deleted_at = std::nullopt) {
        run("INSERT INTO audio_attachments(id,note_id,audio_path,revision,updated_at,deleted_at,"
            "transcript) VALUES(?1,?2,?3,1,20,?4,?5)",
            id, note, path, deleted_at, transcript);
    }
};

// Ids as a restore or the server may hand them over, none of them a plain file name but the
// last few: dots, separators, control characters, escapes, lengths past a file name's, ids
// whose careless names would fall together ("m/1" and "m_1", "m\x01" and "m\x02").
inline std::vector<std::string> odd_ids(const std::string& plain_uuid) {
    return {".",
            "..",
            "a..b",
            "x/y",
            "x:y",
            "x\\y",
            "m\x01",
            "m\x02",
            "m/1",
            "ends.",
            "",
            "%",
            "%41",
            "%2E",
            std::string("nul\0x", 5),
            "Заметка..1",
            std::string(247, 'q'),
            std::string(300, '.'),
            "m_1",
            ".hidden",
            "50%",
            std::string(246, 'p'),
            plain_uuid};
}

inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace kesa::test
