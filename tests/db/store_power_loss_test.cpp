// Power loss: a store file written through a VFS that records every write,
// truncation and sync of the database and its WAL, in order. From that log
// the test rebuilds what a disk would hold if the power had failed at each
// sync in turn: every file as of its own last completed sync, and (second
// form) with a random part of its later writes on disk too, torn at sector
// boundaries. Each such image must open through the ordinary VFS, pass
// check_integrity, and hold every transaction whose commit returned before
// the cut, and nothing but whole transactions in their order.
//
// One run of the workload serves every cut: the log is replayed once, and
// each sync point is checked as the replay passes it. Under the sanitizers
// only every tenth sync point is checked.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <map>
#include <random>
#include <set>

#include "service/db/sqlite/store.hpp"
#include "tests/db/store_file_fixture.hpp"

namespace harbrook::db::sqlite {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kCheckEvery = 10;
#else
constexpr int kCheckEvery = 1;
#endif
constexpr int kCommits = 500;
constexpr std::size_t kSector = 512;

// ---- The recording VFS ------------------------------------------------------

enum class FileRole { database, wal };

struct Event {
    enum Kind { write, truncate, sync, remove } kind;
    FileRole file;
    std::int64_t offset = 0;  // write: where; truncate: the new size
    std::string bytes;        // write: what
};

struct Recorder {
    sqlite3_vfs* real = nullptr;
    std::string database_name;  // the full path SQLite opens
    std::vector<Event> log;
    int syncs = 0;
};

struct RecordingFile {
    sqlite3_file base;
    sqlite3_file* real;
    Recorder* recorder;
    // The file's role, or kUnrecorded. SQLite hands the memory over raw, so
    // every member is plain data set in vfs_open.
    int role;
};
constexpr int kUnrecorded = -1;

std::optional<FileRole> role_of(const RecordingFile* file) {
    if (file->role == kUnrecorded)
        return std::nullopt;
    return static_cast<FileRole>(file->role);
}

Recorder* recorder_of(sqlite3_vfs* vfs) {
    return static_cast<Recorder*>(vfs->pAppData);
}
RecordingFile* self(sqlite3_file* file) {
    return reinterpret_cast<RecordingFile*>(file);
}
const sqlite3_io_methods* real_methods(sqlite3_file* file) {
    return self(file)->real->pMethods;
}

int file_close(sqlite3_file* f) {
    return real_methods(f)->xClose(self(f)->real);
}
int file_read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    return real_methods(f)->xRead(self(f)->real, buffer, amount, offset);
}
int file_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    if (auto role = role_of(self(f))) {
        self(f)->recorder->log.push_back(
            Event{Event::write, *role, offset,
                  std::string(static_cast<const char*>(data), static_cast<std::size_t>(amount))});
    }
    return real_methods(f)->xWrite(self(f)->real, data, amount, offset);
}
int file_truncate(sqlite3_file* f, sqlite3_int64 size) {
    if (auto role = role_of(self(f)))
        self(f)->recorder->log.push_back(Event{Event::truncate, *role, size, {}});
    return real_methods(f)->xTruncate(self(f)->real, size);
}
int file_sync(sqlite3_file* f, int flags) {
    const int rc = real_methods(f)->xSync(self(f)->real, flags);
    if (auto role = role_of(self(f)); role && rc == SQLITE_OK) {
        self(f)->recorder->log.push_back(Event{Event::sync, *role, 0, {}});
        ++self(f)->recorder->syncs;
    }
    return rc;
}
int file_size(sqlite3_file* f, sqlite3_int64* size) {
    return real_methods(f)->xFileSize(self(f)->real, size);
}
int file_lock(sqlite3_file* f, int level) {
    return real_methods(f)->xLock(self(f)->real, level);
}
int file_unlock(sqlite3_file* f, int level) {
    return real_methods(f)->xUnlock(self(f)->real, level);
}
int file_check_lock(sqlite3_file* f, int* out) {
    return real_methods(f)->xCheckReservedLock(self(f)->real, out);
}
int file_control(sqlite3_file* f, int op, void* arg) {
    return real_methods(f)->xFileControl(self(f)->real, op, arg);
}
int file_sector_size(sqlite3_file* f) {
    return real_methods(f)->xSectorSize(self(f)->real);
}
int file_characteristics(sqlite3_file* f) {
    return real_methods(f)->xDeviceCharacteristics(self(f)->real);
}
int file_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    return real_methods(f)->xShmMap(self(f)->real, page, size, extend, out);
}
int file_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real_methods(f)->xShmLock(self(f)->real, offset, n, flags);
}
void file_shm_barrier(sqlite3_file* f) {
    real_methods(f)->xShmBarrier(self(f)->real);
}
int file_shm_unmap(sqlite3_file* f, int remove) {
    return real_methods(f)->xShmUnmap(self(f)->real, remove);
}

const sqlite3_io_methods kRecordingMethods = {2,
                                              file_close,
                                              file_read,
                                              file_write,
                                              file_truncate,
                                              file_sync,
                                              file_size,
                                              file_lock,
                                              file_unlock,
                                              file_check_lock,
                                              file_control,
                                              file_sector_size,
                                              file_characteristics,
                                              file_shm_map,
                                              file_shm_lock,
                                              file_shm_barrier,
                                              file_shm_unmap,
                                              nullptr,
                                              nullptr};

int vfs_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    Recorder* recorder = recorder_of(vfs);
    auto* shim = self(file);
    shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
    shim->recorder = recorder;
    shim->role = kUnrecorded;
    const int rc = recorder->real->xOpen(recorder->real, name, shim->real, flags, out_flags);
    if (rc != SQLITE_OK) {
        shim->base.pMethods = nullptr;
        return rc;
    }
    if (name != nullptr && (flags & SQLITE_OPEN_MAIN_DB) && name == recorder->database_name)
        shim->role = static_cast<int>(FileRole::database);
    if (name != nullptr && (flags & SQLITE_OPEN_WAL) && name == recorder->database_name + "-wal")
        shim->role = static_cast<int>(FileRole::wal);
    shim->base.pMethods = &kRecordingMethods;
    return SQLITE_OK;
}

int vfs_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
    Recorder* recorder = recorder_of(vfs);
    if (name == recorder->database_name + "-wal")
        recorder->log.push_back(Event{Event::remove, FileRole::wal, 0, {}});
    return recorder->real->xDelete(recorder->real, name, sync_dir);
}
int vfs_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
    return recorder_of(vfs)->real->xAccess(recorder_of(vfs)->real, name, flags, out);
}
int vfs_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
    return recorder_of(vfs)->real->xFullPathname(recorder_of(vfs)->real, name, size, out);
}
int vfs_randomness(sqlite3_vfs* vfs, int size, char* out) {
    return recorder_of(vfs)->real->xRandomness(recorder_of(vfs)->real, size, out);
}
int vfs_sleep(sqlite3_vfs* vfs, int microseconds) {
    return recorder_of(vfs)->real->xSleep(recorder_of(vfs)->real, microseconds);
}
int vfs_current_time(sqlite3_vfs* vfs, double* out) {
    return recorder_of(vfs)->real->xCurrentTime(recorder_of(vfs)->real, out);
}
int vfs_last_error(sqlite3_vfs* vfs, int size, char* out) {
    return recorder_of(vfs)->real->xGetLastError(recorder_of(vfs)->real, size, out);
}
int vfs_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
    return recorder_of(vfs)->real->xCurrentTimeInt64(recorder_of(vfs)->real, out);
}

// Registers the recording VFS as the default for its lifetime, so that
// open_file goes through it unchanged; the real default comes back after.
class RecordingVfs {
  public:
    explicit RecordingVfs(Recorder& recorder) {
        recorder.real = sqlite3_vfs_find(nullptr);
        vfs_.iVersion = 2;
        vfs_.szOsFile = static_cast<int>(sizeof(RecordingFile)) + recorder.real->szOsFile;
        vfs_.mxPathname = recorder.real->mxPathname;
        vfs_.zName = "harbrook-recording";
        vfs_.pAppData = &recorder;
        vfs_.xOpen = vfs_open;
        vfs_.xDelete = vfs_delete;
        vfs_.xAccess = vfs_access;
        vfs_.xFullPathname = vfs_full_pathname;
        vfs_.xRandomness = vfs_randomness;
        vfs_.xSleep = vfs_sleep;
        vfs_.xCurrentTime = vfs_current_time;
        vfs_.xGetLastError = vfs_last_error;
        vfs_.xCurrentTimeInt64 = vfs_current_time_int64;
        real_ = recorder.real;
        sqlite3_vfs_register(&vfs_, 1);
    }
    RecordingVfs(const RecordingVfs&) = delete;
    RecordingVfs& operator=(const RecordingVfs&) = delete;
    ~RecordingVfs() {
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(real_, 1);
    }

  private:
    sqlite3_vfs vfs_{};
    sqlite3_vfs* real_ = nullptr;
};

// ---- The workload -----------------------------------------------------------

struct Commit {
    std::vector<std::string> cards;
    int syncs_before_return;  // syncs completed when the commit returned
};

// Single cards and batches of three, each a transaction; the edit queue
// moves along with them.
std::vector<Commit> run_workload(const fs::path& path, Recorder& recorder) {
    std::vector<Commit> commits;
    SqliteStore store = ok(open_file(path), "open through the recording VFS");
    // Small WAL, so that checkpoints (and their syncs of the database) come often.
    ok(store.with_connection(
           [](Connection& c) { return c.batch("PRAGMA wal_autocheckpoint = 100"); }),
       "autocheckpoint");
    for (int i = 0; i < kCommits; ++i) {
        Commit commit;
        const std::string id = "W" + std::to_string(1000 + i);
        if (i % 5 == 4) {
            for (const char* part : {"a", "b", "c"})
                commit.cards.push_back(id + part);
            ok(store.write_batch([&](Records& batch) -> std::expected<void, StoreError> {
                for (const auto& card : commit.cards) {
                    if (auto done = batch.upsert_card(workload_card(card)); !done)
                        return done;
                }
                return batch.enqueue_pending_edit("card", commit.cards[0], "status", id);
            }),
               "batch");
        } else {
            commit.cards.push_back(id);
            ok(store.upsert_card(workload_card(id)), "card");
        }
        commit.syncs_before_return = recorder.syncs;
        commits.push_back(std::move(commit));
    }
    return commits;
}

// ---- Replaying the log --------------------------------------------------------

struct FileState {
    bool exists = false;
    std::string durable;
    std::vector<const Event*> pending;  // since the last sync
};

void apply_event(std::string& image, const Event& event) {
    if (event.kind == Event::truncate) {
        image.resize(static_cast<std::size_t>(event.offset));
        return;
    }
    const auto offset = static_cast<std::size_t>(event.offset);
    if (image.size() < offset + event.bytes.size())
        image.resize(offset + event.bytes.size());
    std::memcpy(image.data() + offset, event.bytes.data(), event.bytes.size());
}

// The file as the disk holds it after the cut: the durable image, and in
// the torn form a random choice of the later writes' sectors.
std::string image_after_cut(const FileState& file, bool torn, std::mt19937& random) {
    std::string image = file.durable;
    if (!torn)
        return image;
    for (const Event* event : file.pending) {
        if (random() % 2 == 0)
            continue;
        if (event->kind == Event::truncate) {
            apply_event(image, *event);
            continue;
        }
        // Sector by sector, each reaching the disk or not.
        const auto start = static_cast<std::size_t>(event->offset);
        for (std::size_t at = start; at < start + event->bytes.size();) {
            const std::size_t end =
                std::min(start + event->bytes.size(), (at / kSector + 1) * kSector);
            if (random() % 2 == 0) {
                apply_event(image, Event{Event::write, event->file, static_cast<std::int64_t>(at),
                                         event->bytes.substr(at - start, end - at)});
            }
            at = end;
        }
    }
    return image;
}

// Opens the image through the plain VFS and checks it; gives the number of
// commits it holds, or a description of what is wrong.
std::expected<std::size_t, std::string> check_image(const fs::path& path,
                                                    const std::vector<Commit>& commits,
                                                    std::size_t required) {
    auto store = open_file(path);
    if (!store)
        return std::unexpected("open: " + to_string(store.error()));
    auto problems = store->check_integrity();
    if (!problems || !problems->empty())
        return std::unexpected("integrity: " +
                               (problems ? problems->front() : to_string(problems.error())));
    auto cards = store->read_all_cards();
    if (!cards)
        return std::unexpected("read: " + to_string(cards.error()));
    std::set<std::string> present;
    for (const CardRow& card : *cards) {
        if (!is_whole(card))
            return std::unexpected("torn card " + card.card_id);
        present.insert(card.card_id);
    }
    // The commits present must be the first n, each whole.
    std::size_t n = 0;
    while (n < commits.size() && present.contains(commits[n].cards[0]))
        ++n;
    std::size_t counted = 0;
    for (std::size_t i = 0; i < n; ++i) {
        for (const auto& card : commits[i].cards) {
            if (!present.contains(card))
                return std::unexpected("commit " + std::to_string(i) + " is torn");
            ++counted;
        }
    }
    if (counted != present.size())
        return std::unexpected("cards beyond the first " + std::to_string(n) + " commits");
    if (n < required) {
        return std::unexpected("holds " + std::to_string(n) + " commits, " +
                               std::to_string(required) + " had returned");
    }
    return n;
}

TEST(StorePowerLoss, EverySyncPointKeepsEveryReturnedCommit) {
    TempFolder folder("power-loss", "/dev/shm");
    const fs::path path = folder / "store.db";
    Recorder recorder;
    recorder.database_name = utf8_path(fs::absolute(path));
    std::vector<Commit> commits;
    {
        RecordingVfs vfs(recorder);
        commits = run_workload(path, recorder);
    }
    ASSERT_GE(recorder.syncs, kCommits);

    TempFolder cuts("power-cut", "/dev/shm");
    const fs::path image = cuts / "cut.db";
    std::mt19937 random(1217);
    std::map<FileRole, FileState> files;
    int sync_point = 0;
    int checked = 0;
    for (const Event& event : recorder.log) {
        FileState& file = files[event.file];
        if (event.kind == Event::remove) {
            file = FileState{};
            continue;
        }
        if (event.kind != Event::sync) {
            file.exists = true;
            file.pending.push_back(&event);
            continue;
        }
        // The power fails before this sync completes.
        if (sync_point++ % kCheckEvery == 0) {
            std::size_t required = 0;
            while (required < commits.size() &&
                   commits[required].syncs_before_return < sync_point) {
                ++required;
            }
            for (const bool torn : {false, true}) {
                fs::remove_all(cuts.path());
                fs::create_directories(cuts.path());
                write_bytes(image, image_after_cut(files[FileRole::database], torn, random));
                if (files[FileRole::wal].exists) {
                    write_bytes(fs::path(image) += "-wal",
                                image_after_cut(files[FileRole::wal], torn, random));
                }
                auto held = check_image(image, commits, required);
                ASSERT_TRUE(held.has_value())
                    << "cut at sync " << sync_point << (torn ? " (torn writes)" : "") << ": "
                    << held.error();
                ++checked;
            }
        }
        for (const Event* pending : file.pending)
            apply_event(file.durable, *pending);
        file.pending.clear();
    }
    RecordProperty("sync_points", sync_point);
    RecordProperty("images_checked", checked);
    EXPECT_GE(sync_point, kCommits);
}

}  // namespace
}  // namespace harbrook::db::sqlite
