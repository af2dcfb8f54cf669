#include "TreeWalk.h"

#include <exception>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

using namespace velmora;
namespace fs = std::filesystem;

std::uint64_t Fnv1a(std::span<const char> Bytes, std::uint64_t Hash) noexcept {
    constexpr std::uint64_t Prime = 0x100000001b3ULL;
    for (const char Byte : Bytes) {
        Hash ^= static_cast<unsigned char>(Byte);
        Hash *= Prime;
    }
    return Hash;
}

namespace {

std::string RelativeName(const fs::path& Path, const fs::path& Root) {
    return Path.lexically_relative(Root).generic_string();
}

std::string What(const std::exception_ptr& Error) {
    try {
        std::rethrow_exception(Error);
    } catch (const std::exception& E) {
        return E.what();
    } catch (...) {
        return "an exception of an unknown type";
    }
}

}  // namespace

TTreeWalk::TTreeWalk(TVelmora2& Pool, fs::path Root, TBeforeFile BeforeFile)
    : FPool(Pool), FShared(std::make_shared<TShared>()), FGroup(Pool) {
    FShared->Root = std::move(Root);
    FShared->BeforeFile = std::move(BeforeFile);
}

// The continuation of a task: on the owner's thread, inside a drain, with
// what the task made. Only the walk's address travels with it; the walk is
// alive whenever it runs, since the walk's group goes first.
template <class TValue>
auto TTreeWalk::Then(TTreeWalk* Walk, std::string Path, bool Directory) {
    return [Walk, Path = std::move(Path), Directory](TOutcome<TValue> Outcome) {
        TWalkEntry Entry{Path, Directory, TWalkEnd::Cancelled, {}, {}};
        if (Outcome.Failed()) {
            Entry.End = TWalkEnd::Failed;
            Entry.Error = What(Outcome.Error());
        } else if (Outcome.HasValue()) {
            Entry.End = Directory ? TWalkEnd::Listed : TWalkEnd::Hashed;
            if constexpr (std::is_same_v<TValue, TFileDigest>) Entry.Digest = std::move(Outcome).Get();
        }
        Walk->Settled(Entry);
    };
}

void TTreeWalk::Start() {
    if (std::exchange(FStarted, true)) throw std::logic_error("TTreeWalk::Start: started already");
    FShared->Queued.fetch_add(1);
    Submit(
        FGroup,
        [Shared = FShared, Walk = this](TTaskContext& Task) {
            ListDirectory(Task, Shared, Walk, Shared->Root);
        },
        Then<void>(this, ".", true));
}

// On a worker. Queues a task per entry; a directory that cannot be listed
// throws, and its continuation sees the error.
void TTreeWalk::ListDirectory(TTaskContext& Task, const std::shared_ptr<TShared>& Shared, TTreeWalk* Walk,
                              const fs::path& Directory) {
    for (const fs::directory_entry& Entry : fs::directory_iterator(Directory)) {
        // Once the walk is cancelled Submit queues nothing: stop listing.
        if (Task.Cancelled()) return;
        std::error_code Error;
        const fs::file_status Status = Entry.symlink_status(Error);
        if (Error) continue;  // gone meanwhile
        std::string Name = RelativeName(Entry.path(), Shared->Root);
        bool Queued = false;
        if (fs::is_directory(Status)) {
            Queued = Task.Submit([Shared, Walk, Path = Entry.path()](
                                     TTaskContext& Sub) { ListDirectory(Sub, Shared, Walk, Path); },
                                 Then<void>(Walk, std::move(Name), true));
        } else if (fs::is_regular_file(Status)) {
            Queued = Task.Submit(
                [Shared, Path = Entry.path()](TTaskContext& Sub) { return HashFile(Sub, *Shared, Path); },
                Then<TFileDigest>(Walk, std::move(Name), false));
        }
        if (Queued) Shared->Queued.fetch_add(1);
    }
}

// On a worker: the file's bytes, chunk by chunk. A cancelled task gives up
// between chunks; what it returns then is destroyed unseen.
TFileDigest TTreeWalk::HashFile(TTaskContext& Task, const TShared& Shared, const fs::path& File) {
    if (Shared.BeforeFile) Shared.BeforeFile(Task);
    std::ifstream In(File, std::ios::binary);
    if (!In) throw std::runtime_error("cannot open " + File.generic_string());
    TFileDigest Digest;
    std::vector<char> Chunk(std::size_t{64} * 1024);
    while (!Task.Cancelled()) {
        In.read(Chunk.data(), static_cast<std::streamsize>(Chunk.size()));
        const auto Got = static_cast<std::size_t>(In.gcount());
        Digest.Hash = Fnv1a(std::span<const char>(Chunk.data(), Got), Digest.Hash);
        Digest.Bytes += Got;
        if (In.eof()) break;
        if (!In) throw std::runtime_error("cannot read " + File.generic_string());
    }
    return Digest;
}

void TTreeWalk::Settled(const TWalkEntry& Entry) const {
    if (FOnSettled) FOnSettled(Entry);
}

bool TTreeWalk::Run(std::chrono::nanoseconds Timeout, std::chrono::nanoseconds Linger,
                    const std::function<bool()>& Between) {
    using Clock = std::chrono::steady_clock;
    const auto GiveUp = Clock::now() + Timeout;
    for (;;) {
        // The continuations run in these drains. Tasks that a cancel took
        // out of the queue settle in the first drain after it, so the group
        // is asked whether it has finished only after a drain.
        FPool.CheckIncomingMessages();
        FPool.CheckIncomingResults();
        if (FGroup.Finished()) return true;
        if (Between && Between() && !FGroup.Cancelled()) {
            FGroup.Cancel();
            continue;  // drain what it settled before asking again
        }
        const auto Left = GiveUp - Clock::now();
        if (Left <= Clock::duration::zero()) return false;
        FPool.WaitForIncoming(std::chrono::duration_cast<std::chrono::nanoseconds>(Left), Linger);
    }
}
