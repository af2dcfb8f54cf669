#include <velmora/platform/UnhandledException.h>

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

std::string WhatOf(const std::exception_ptr& E) {
    try {
        std::rethrow_exception(E);
    } catch (const std::exception& Caught) {
        return Caught.what();
    } catch (...) {
        return "?";
    }
}

class UnhandledException : public testing::Test {
protected:
    void TearDown() override { SetUnhandledExceptionReporter({}); }

    // Installs a reporter that records what it receives.
    void InstallRecorder() {
        SetUnhandledExceptionReporter([this](TObject* Sender, const std::exception_ptr& E) {
            Senders.push_back(Sender);
            Messages.push_back(WhatOf(E));
        });
    }

    std::vector<TObject*> Senders;
    std::vector<std::string> Messages;
    TObject Sender;
    const std::exception_ptr Failure = std::make_exception_ptr(std::runtime_error("handler failed"));
};

TEST_F(UnhandledException, TheInstallingThreadsReportsGoToTheReporter) {
    EXPECT_FALSE(ReportUnhandledException(&Sender, Failure)) << "no reporter yet";
    InstallRecorder();
    EXPECT_TRUE(ReportUnhandledException(&Sender, Failure));
    EXPECT_EQ(Senders, std::vector<TObject*>{&Sender});
    EXPECT_EQ(Messages, std::vector<std::string>{"handler failed"});
    SetUnhandledExceptionReporter({});
    EXPECT_FALSE(ReportUnhandledException(&Sender, Failure)) << "removed";
    EXPECT_EQ(Messages.size(), 1U);
}

// A reporter may open a window: it is never called off the thread that
// installed it.
TEST_F(UnhandledException, AnotherThreadsReportsAreLeftToTheirCaller) {
    InstallRecorder();
    bool Taken = true;
    std::thread Other([&] { Taken = ReportUnhandledException(&Sender, Failure); });
    Other.join();
    EXPECT_FALSE(Taken);
    EXPECT_TRUE(Messages.empty());
}

TEST_F(UnhandledException, AThrowingReporterLeavesTheReportToTheCaller) {
    SetUnhandledExceptionReporter([](TObject*, const std::exception_ptr&) { throw std::bad_alloc(); });
    EXPECT_FALSE(ReportUnhandledException(&Sender, Failure));
}

// The reporter runs with the lock released and on a copy of its own: it may
// report again (an error box runs an event loop) and be replaced while it
// runs; a reporter called under the lock would deadlock here, one called in
// place would touch its freed captures (AddressSanitizer).
TEST_F(UnhandledException, AReporterMayReportAgainAndBeReplacedWhileItRuns) {
    auto Seen = std::make_shared<std::vector<std::string>>();
    SetUnhandledExceptionReporter([this, Seen](TObject*, const std::exception_ptr& E) {
        InstallRecorder();  // frees the installed copy of this reporter
        EXPECT_TRUE(ReportUnhandledException(nullptr, E));
        Seen->push_back(WhatOf(E));
    });
    EXPECT_TRUE(ReportUnhandledException(&Sender, Failure));
    EXPECT_EQ(*Seen, std::vector<std::string>{"handler failed"});
    EXPECT_EQ(Senders, std::vector<TObject*>{nullptr});
}

}  // namespace
}  // namespace velmora
