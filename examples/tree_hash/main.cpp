// Hashes every file under a folder on a worker pool, with typed tasks and
// follow-up work (TreeWalk.h), and prints the FNV-1a hash of each, sorted by
// path, then a digest of the whole tree.
//
// Usage: velmora_tree_hash_example [folder] [--cancel-after N]
//        velmora_tree_hash_example --self-check
//   folder          the current one when none is given
//   --cancel-after  cancels the walk once N files are hashed: the queued
//                   tasks are removed, the running ones give up, and every
//                   continuation still owed says "cancelled"
//   --self-check    builds a small tree of known files in the temporary
//                   folder, hashes it and checks that every file was hashed
//                   exactly once with the hash expected; then cancels a walk
//                   part-way and checks that every task queued settled once,
//                   with a value before the cancel or "cancelled" after it.
//                   Exits 0 when all holds, 1 when a check fails.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <velmora/pool/Velmora2.h>

#include "TreeWalk.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Long enough for a walk of a large tree; the self-check's take milliseconds.
constexpr std::chrono::hours WalkTimeout{24};
// How long the owner sleeps on after the first result has woken it, so that
// one drain takes a burst of small files.
constexpr std::chrono::milliseconds Linger{5};

std::uint64_t HashText(std::string_view Text, std::uint64_t Hash = FnvOffsetBasis) {
    return Fnv1a(std::span<const char>(Text.data(), Text.size()), Hash);
}

std::string Hex(std::uint64_t Value) {
    char Text[17];
    std::snprintf(Text, sizeof Text, "%016llx", static_cast<unsigned long long>(Value));
    return Text;
}

// What the continuations collected, on the owner's thread.
struct TCollected {
    std::map<std::string, TFileDigest> Files;
    std::vector<std::string> Failures;
    std::int64_t Directories = 0;
    std::int64_t Cancelled = 0;

    void Add(const TWalkEntry& Entry) {
        switch (Entry.End) {
            case TWalkEnd::Hashed: Files[Entry.Path] = Entry.Digest; break;
            case TWalkEnd::Listed: ++Directories; break;
            case TWalkEnd::Failed: Failures.push_back(Entry.Path + ": " + Entry.Error); break;
            case TWalkEnd::Cancelled: ++Cancelled; break;
        }
    }
};

int HashTree(const fs::path& Root, std::int64_t CancelAfter) {
    TVelmora2 Pool;  // one worker per processor
    TTreeWalk Walk(Pool, Root);
    TCollected Collected;
    Walk.SetOnSettled([&Collected](const TWalkEntry& Entry) { Collected.Add(Entry); });

    const auto Started = Clock::now();
    Walk.Start();
    Pool.Start();
    const bool Finished = Walk.Run(WalkTimeout, Linger, [&] {
        return CancelAfter >= 0 && static_cast<std::int64_t>(Collected.Files.size()) >= CancelAfter;
    });
    const auto Milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Started).count();
    Pool.Stop();

    // A digest of the tree: the sorted list of paths and hashes, hashed.
    std::uint64_t Tree = FnvOffsetBasis;
    std::uintmax_t Bytes = 0;
    for (const auto& [Path, Digest] : Collected.Files) {
        std::printf("%s  %s\n", Hex(Digest.Hash).c_str(), Path.c_str());
        Tree = HashText(Path + '\n' + Hex(Digest.Hash) + '\n', Tree);
        Bytes += Digest.Bytes;
    }
    for (const std::string& Failure : Collected.Failures)
        std::fprintf(stderr, "failed: %s\n", Failure.c_str());
    std::fprintf(stderr, "%zu files (%llu bytes) in %lld directories hashed in %lld ms",
                 Collected.Files.size(), static_cast<unsigned long long>(Bytes),
                 static_cast<long long>(Collected.Directories), static_cast<long long>(Milliseconds));
    if (Collected.Cancelled > 0)
        std::fprintf(stderr, "; cancelled: %lld tasks", static_cast<long long>(Collected.Cancelled));
    if (!Collected.Failures.empty()) std::fprintf(stderr, "; %zu failed", Collected.Failures.size());
    std::fprintf(stderr, "; tree digest %s\n", Hex(Tree).c_str());
    return Finished && Collected.Failures.empty() ? EXIT_SUCCESS : EXIT_FAILURE;
}

// --self-check.

// A temporary tree of known files, removed again when it goes.
class TKnownTree {
public:
    TKnownTree() {
        std::random_device Seed;
        Root = fs::temp_directory_path() / ("velmora-tree-hash-" + Hex(Seed()));
        fs::create_directories(Root);
        Directories = {".", "sub", "sub/deeper", "sub/deeper/deepest", "empty dir", "many"};
        for (const std::string& Directory : Directories) fs::create_directories(Root / Directory);
        Write("empty", "");
        Write("one.txt", "a");
        std::string Big;  // more than three chunks of the reader's, not a multiple of one
        for (std::uint32_t I = 0; I < 200'003; ++I) Big.push_back(static_cast<char>((I * 2654435761U) >> 24));
        Write("sub/big.bin", Big);
        Write("sub/with space.txt", "a name with a space\n");
        Write("sub/deeper/deepest/last.txt", "the deepest file\n");
        Write("sub/deeper/binary.bin", std::string("\0\1\2\0", 4));
        for (int I = 0; I < 40; ++I) {
            std::string Text;
            for (int Line = 0; Line <= I; ++Line)
                Text += "line " + std::to_string(Line) + " of file " + std::to_string(I) + "\n";
            Write("many/f" + std::to_string(100 + I) + ".txt", Text);
        }
    }
    ~TKnownTree() {
        std::error_code Ignored;
        fs::remove_all(Root, Ignored);
    }
    TKnownTree(const TKnownTree&) = delete;
    TKnownTree& operator=(const TKnownTree&) = delete;

    fs::path Root;
    std::vector<std::string> Directories;
    std::map<std::string, TFileDigest> Files;  // what each file must hash to

private:
    void Write(const std::string& Path, const std::string& Bytes) {
        std::ofstream(Root / Path, std::ios::binary)
            .write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
        Files[Path] = {HashText(Bytes), Bytes.size()};
    }
};

// Counts failed checks, saying what failed.
struct TChecks {
    int Failed = 0;
    void Expect(bool Holds, const std::string& What) {
        if (Holds) return;
        ++Failed;
        std::fprintf(stderr, "self-check: %s\n", What.c_str());
    }
};

// Every continuation, by path: how often each path settled and how.
struct TSettlements {
    std::map<std::string, std::vector<TWalkEntry>> ByPath;
    std::int64_t Total = 0;
    void Add(const TWalkEntry& Entry) {
        ByPath[Entry.Path].push_back(Entry);
        ++Total;
    }
};

void CheckKnownAnswers(TChecks& Checks) {
    // Published FNV-1a 64 test vectors.
    Checks.Expect(HashText("") == 0xcbf29ce484222325ULL, "FNV-1a of \"\"");
    Checks.Expect(HashText("a") == 0xaf63dc4c8601ec8cULL, "FNV-1a of \"a\"");
    Checks.Expect(HashText("foobar") == 0x85944171f73967e8ULL, "FNV-1a of \"foobar\"");
    Checks.Expect(HashText("bar", HashText("foo")) == HashText("foobar"), "FNV-1a fed in two parts");
}

// The whole tree: each file hashed exactly once, with its hash; each
// directory listed once; nothing else.
void CheckFullWalk(TChecks& Checks, const TKnownTree& Tree) {
    TVelmora2 Pool;
    Pool.SetThreadCountManual(3);
    Pool.SetThreadCount(tcManual);
    TTreeWalk Walk(Pool, Tree.Root);
    TSettlements Seen;
    const std::thread::id Owner = std::this_thread::get_id();
    bool OffOwner = false;
    Walk.SetOnSettled([&](const TWalkEntry& Entry) {
        OffOwner = OffOwner || std::this_thread::get_id() != Owner;
        Seen.Add(Entry);
    });
    Walk.Start();
    Pool.Start();
    Checks.Expect(Walk.Run(std::chrono::seconds(60), Linger), "the full walk did not finish within 60 s");
    Checks.Expect(!OffOwner, "a continuation ran on a worker");

    for (const auto& [Path, Expected] : Tree.Files) {
        const auto Found = Seen.ByPath.find(Path);
        if (Found == Seen.ByPath.end() || Found->second.size() != 1) {
            Checks.Expect(false, Path + " was not hashed exactly once");
            continue;
        }
        const TWalkEntry& Entry = Found->second.front();
        Checks.Expect(Entry.End == TWalkEnd::Hashed && Entry.Digest.Hash == Expected.Hash &&
                          Entry.Digest.Bytes == Expected.Bytes,
                      Path + " hashed to " + Hex(Entry.Digest.Hash) + ", not " + Hex(Expected.Hash));
    }
    for (const std::string& Directory : Tree.Directories) {
        const auto Found = Seen.ByPath.find(Directory);
        Checks.Expect(Found != Seen.ByPath.end() && Found->second.size() == 1 &&
                          Found->second.front().End == TWalkEnd::Listed,
                      Directory + " was not listed exactly once");
    }
    const auto Expected = static_cast<std::int64_t>(Tree.Files.size() + Tree.Directories.size());
    Checks.Expect(Seen.Total == Expected && Walk.Queued() == Expected,
                  "the walk queued " + std::to_string(Walk.Queued()) + " tasks and settled " +
                      std::to_string(Seen.Total) + ", not " + std::to_string(Expected) + " each");
    const TGroupCounts Counts = Walk.Group().Counts();
    Checks.Expect(Counts.Added == static_cast<std::uint64_t>(Expected) && Counts.Done == Counts.Added,
                  "the walk's group did not count every task done");
}

// A walk cancelled part-way. The first HashedBeforeCancel files to start are
// hashed at once; every later one is held on its worker until it sees the
// cancel, so the cancel always comes with files running and tasks queued.
// Every task queued settles exactly once: with its value before the cancel,
// "cancelled" after it, never with an error.
void CheckCancelledWalk(TChecks& Checks, const TKnownTree& Tree) {
    constexpr std::int64_t HashedBeforeCancel = 5;
    std::atomic<std::int64_t> FilesStarted{0};
    auto HoldAfterTheFirst = [&FilesStarted](TTaskContext& Task) {
        if (FilesStarted.fetch_add(1) < HashedBeforeCancel) return;
        const auto GiveUp = Clock::now() + std::chrono::seconds(30);
        while (!Task.Cancelled()) {  // a slow disk, read in small steps
            if (Clock::now() > GiveUp) throw std::runtime_error("held, and never cancelled");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };

    TVelmora2 Pool;
    Pool.SetThreadCountManual(3);
    Pool.SetThreadCount(tcManual);
    TTreeWalk Walk(Pool, Tree.Root, HoldAfterTheFirst);
    TSettlements Seen;
    std::int64_t Hashed = 0;
    bool CancelAsked = false;
    Walk.SetOnSettled([&](const TWalkEntry& Entry) {
        Seen.Add(Entry);
        if (Entry.End == TWalkEnd::Hashed) {
            ++Hashed;
            const auto Expected = Tree.Files.find(Entry.Path);
            Checks.Expect(Expected != Tree.Files.end() && Expected->second.Hash == Entry.Digest.Hash,
                          Entry.Path + " hashed to the wrong value in the cancelled walk");
        }
        Checks.Expect(Entry.End != TWalkEnd::Failed, Entry.Path + " failed: " + Entry.Error);
        Checks.Expect(!CancelAsked || Entry.End == TWalkEnd::Cancelled,
                      Entry.Path + " settled with a value after the cancel");
    });
    Walk.Start();
    Pool.Start();
    const bool Finished = Walk.Run(std::chrono::seconds(60), Linger, [&] {
        CancelAsked = CancelAsked || Hashed >= HashedBeforeCancel;
        return CancelAsked;
    });
    Checks.Expect(Finished, "the cancelled walk did not finish within 60 s");
    Checks.Expect(Hashed == HashedBeforeCancel, "the cancelled walk hashed " + std::to_string(Hashed) +
                                                    " files, not " + std::to_string(HashedBeforeCancel));
    std::int64_t Cancelled = 0;
    for (const auto& [Path, Entries] : Seen.ByPath) {
        Checks.Expect(Entries.size() == 1, Path + " settled " + std::to_string(Entries.size()) + " times");
        Cancelled += std::count_if(Entries.begin(), Entries.end(),
                                   [](const TWalkEntry& Entry) { return Entry.End == TWalkEnd::Cancelled; });
    }
    Checks.Expect(Seen.Total == Walk.Queued(), "the cancelled walk queued " + std::to_string(Walk.Queued()) +
                                                   " tasks and settled " + std::to_string(Seen.Total));
    Checks.Expect(Cancelled > 0, "nothing was cancelled");
    std::printf("cancelled walk: %lld tasks queued, %lld files hashed before the cancel, %lld cancelled\n",
                static_cast<long long>(Walk.Queued()), static_cast<long long>(Hashed),
                static_cast<long long>(Cancelled));
}

int SelfCheck() {
    TChecks Checks;
    CheckKnownAnswers(Checks);
    const TKnownTree Tree;
    CheckFullWalk(Checks, Tree);
    CheckCancelledWalk(Checks, Tree);
    std::printf("self-check %s\n", Checks.Failed == 0 ? "passed" : "FAILED");
    return Checks.Failed == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path Root = ".";
    std::int64_t CancelAfter = -1;  // never
    bool Usable = true;
    bool HaveRoot = false;
    for (int I = 1; I < argc; ++I) {
        const std::string Arg = argv[I];
        if (Arg == "--self-check" && argc == 2) {
            try {
                return SelfCheck();
            } catch (const std::exception& E) {
                std::fprintf(stderr, "self-check: %s\n", E.what());
                return EXIT_FAILURE;
            }
        }
        if (Arg == "--cancel-after" && I + 1 < argc) {
            CancelAfter = std::atoll(argv[++I]);
            Usable = Usable && CancelAfter >= 0;
        } else if (!HaveRoot && !Arg.empty() && Arg[0] != '-') {
            Root = Arg;
            HaveRoot = true;
        } else {
            Usable = false;
        }
    }
    if (!Usable) {
        std::fprintf(stderr, "usage: %s [folder] [--cancel-after N >= 0]\n       %s --self-check\n", argv[0],
                     argv[0]);
        return EXIT_FAILURE;
    }
    try {
        return HashTree(Root, CancelAfter);
    } catch (const std::exception& E) {
        std::fprintf(stderr, "%s\n", E.what());
        return EXIT_FAILURE;
    }
}
