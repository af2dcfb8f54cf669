// TTreeWalk: hashes every file under a folder on a worker pool, with typed
// tasks only: no TObject subclass and no cast.
//
// A task per directory lists it on a worker and queues follow-up tasks
// (TTaskContext::Submit): one per subdirectory, which does the same, and one
// per regular file, which returns the FNV-1a hash of its bytes. They all
// belong to the walk's work group, so the group finishes once the last file
// of the deepest directory has settled; its Cancel stops the whole walk.
//
// Each task's continuation runs on the owner's thread, inside a drain, and
// hands what it saw to the OnSettled callback: the file's hash, the
// directory listed, the exception the task threw (a file that cannot be
// read), or "cancelled". It is called once per task queued, cancel
// included, as long as this walk (which owns the group) and the pool live.
//
// Threads: make, run and destroy it on the pool's owner thread. The work
// callables never touch the walk: they carry a copy of what they need, so a
// task still running when the walk goes away reads nothing that is gone.
// Symbolic links are not followed, so a link cycle cannot make the walk
// endless.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <velmora/pool/Velmora2.h>
#include <velmora/pool/WorkGroup.h>
#include <velmora/tasks/Task.h>

// 64-bit FNV-1a: a simple, well-known, non-cryptographic hash. Feed a file
// chunk by chunk, passing the last result as Hash.
constexpr std::uint64_t FnvOffsetBasis = 0xcbf29ce484222325ULL;
std::uint64_t Fnv1a(std::span<const char> Bytes, std::uint64_t Hash = FnvOffsetBasis) noexcept;

// What a file task returns.
struct TFileDigest {
    std::uint64_t Hash = FnvOffsetBasis;
    std::uintmax_t Bytes = 0;
};

// How one task of the walk ended, as its continuation saw it.
enum class TWalkEnd : std::uint8_t { Hashed, Listed, Failed, Cancelled };

struct TWalkEntry {
    std::string Path;  // relative to the walk's root, with '/' separators; "." for the root
    bool Directory = false;
    TWalkEnd End = TWalkEnd::Hashed;
    TFileDigest Digest;  // when Hashed
    std::string Error;   // when Failed: what the task threw
};

class TTreeWalk {
public:
    // Called on a worker before each file is read: the self-check holds
    // files there. Set before Start; it must be safe to call on any worker.
    using TBeforeFile = std::function<void(velmora::TTaskContext& Task)>;

    TTreeWalk(velmora::TVelmora2& Pool, std::filesystem::path Root, TBeforeFile BeforeFile = {});
    // Cancels what is still out; no continuation runs afterwards.
    ~TTreeWalk() = default;
    TTreeWalk(const TTreeWalk&) = delete;
    TTreeWalk& operator=(const TTreeWalk&) = delete;

    // Called by every continuation, on the owner's thread, inside a drain.
    void SetOnSettled(std::function<void(const TWalkEntry&)> Value) { FOnSettled = std::move(Value); }

    // Queues the task that lists the root. Once.
    void Start();

    // The owner's loop: sleeps until something arrives for it, lingering
    // up to Linger after the first arrival so that one drain takes a burst,
    // then drains. Between drains it calls Between (to draw progress, or to
    // cancel; true there asks for a cancel of the walk). Returns true once
    // the walk's group has finished, false when Timeout passed first.
    bool Run(std::chrono::nanoseconds Timeout, std::chrono::nanoseconds Linger,
             const std::function<bool()>& Between = {});

    velmora::TWorkGroup& Group() noexcept { return FGroup; }
    // Tasks queued so far, the root's included: each is owed one call of
    // OnSettled. Counted on the workers as they queue follow-up tasks.
    std::int64_t Queued() const noexcept { return FShared->Queued.load(); }

private:
    // What the work callables share with the walk, kept alive by them.
    struct TShared {
        std::filesystem::path Root;
        TBeforeFile BeforeFile;
        std::atomic<std::int64_t> Queued{0};
    };

    // Follow-up tasks are queued on a worker; their continuations capture
    // the walk's address only to call it back on the owner's thread.
    static void ListDirectory(velmora::TTaskContext& Task, const std::shared_ptr<TShared>& Shared,
                              TTreeWalk* Walk, const std::filesystem::path& Directory);
    static TFileDigest HashFile(velmora::TTaskContext& Task, const TShared& Shared,
                                const std::filesystem::path& File);
    template <class TValue>
    static auto Then(TTreeWalk* Walk, std::string Path, bool Directory);

    void Settled(const TWalkEntry& Entry) const;

    velmora::TVelmora2& FPool;
    std::shared_ptr<TShared> FShared;
    std::function<void(const TWalkEntry&)> FOnSettled;
    bool FStarted = false;
    // Destroyed first: no continuation runs once the walk is going.
    velmora::TWorkGroup FGroup;
};
