/*
 * Checks the shared notification centre as its callers use it: a post runs every handler observed
 * under that name, and each observe call returns an Observation token whose destruction, reset or
 * move decides whether the handler stays registered. The tests add and remove handlers while a
 * post is being delivered, post from a worker thread and expect delivery only once the main
 * thread's event loop runs, and reset a token on another thread. main creates the QCoreApplication
 * before any test runs, because the cross-thread test drives its event loop through
 * processEventsUntil.
 */
#include "platform/NotificationCenter.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using platform::NotificationCenter;
using Observation = NotificationCenter::Observation;

namespace {

// Every test goes through the one shared instance, so each uses its own "test.*" names and cannot
// count another test's posts.
NotificationCenter& center() {
    return NotificationCenter::shared();
}

// Runs the main thread's event loop until the condition holds (generous bound).
bool processEventsUntil(const std::function<bool()>& condition) {
    // processEvents returns after at most 10 ms, so the condition is checked again about every 10
    // ms until the 10 s deadline. The final check reports a condition that came true just as the
    // deadline passed.
    QDeadlineTimer deadline(10000);
    while (!condition() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return condition();
}

// Two observers of "test.a" each count both posts, "test.other" hears nothing, and the post of
// "test.nobody", which has no observers, must simply do nothing. The last check shows that a live
// token tests true.
TEST(NotificationCenter, PostReachesEveryObserverOfThatNameOnly) {
    int a = 0, b = 0, other = 0;
    Observation first = center().observe("test.a", [&] { ++a; });
    Observation second = center().observe("test.a", [&] { ++b; });
    Observation third = center().observe("test.other", [&] { ++other; });

    center().post("test.a");
    center().post("test.a");
    center().post("test.nobody");

    // The counts are read right after post with no event processing, so a post made on the main
    // thread is expected to deliver before it returns.
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(other, 0);
    EXPECT_TRUE(first);
}

// Both ways of ending a token are covered: "scoped" leaves its block, and "reset" is reset
// explicitly. A second reset of an empty token must be a no-op.
TEST(NotificationCenter, DestroyedOrResetTokensStopDelivery) {
    int calls = 0;
    {
        Observation scoped = center().observe("test.tokens", [&] { ++calls; });
    }
    Observation reset = center().observe("test.tokens", [&] { ++calls; });
    reset.reset();
    EXPECT_FALSE(reset);
    reset.reset();  // twice is harmless

    center().post("test.tokens");
    EXPECT_EQ(calls, 0);
}

// Trace: target first holds the "replaced" handler; source moves into middle and then into target,
// and that assignment drops "replaced", so the first post gives kept 1 and replaced 0.
TEST(NotificationCenter, MovedTokensKeepTheObserverAndMovedFromOnesRemoveNothing) {
    int kept = 0, replaced = 0;
    Observation target = center().observe("test.move", [&] { ++replaced; });
    {
        Observation source = center().observe("test.move", [&] { ++kept; });
        Observation middle(std::move(source));
        EXPECT_FALSE(source);
        target = std::move(middle);  // removes the observer target held before
        EXPECT_FALSE(middle);
    }  // source and middle die here, moved from
    Observation& alias = target;
    // Going through a reference gives a self-move, which must not unregister target's handler.
    target = std::move(alias);  // self-move keeps the observer

    center().post("test.move");
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(replaced, 0);

    std::vector<Observation> tokens;
    // Eight more handlers are added, and the vector relocates its tokens while it grows. The post
    // reaches target's handler and all eight, so kept = 1 + 1 + 8 = 10; a relocated token must
    // still hold its registration.
    for (int i = 0; i < 8; ++i) tokens.push_back(center().observe("test.move", [&] { ++kept; }));
    center().post("test.move");  // the vector moved its tokens while growing
    EXPECT_EQ(kept, 1 + 1 + 8);
}

// Once name.reset() has run, the lambda's capture holds the only owner of the string. If resetting
// self destroyed the running handler, *name would dangle. The expected {"self"} also means
// handlers run in registration order, and that "later", removed before its turn, is skipped in
// that same post.
TEST(NotificationCenter, HandlersMayRemoveThemselvesAndOthersDuringDelivery) {
    std::vector<std::string> calls;
    Observation self, later;
    auto name = std::make_shared<std::string>("self");  // owned by the handler below
    self = center().observe("test.remove", [&, name] {
        self.reset();            // drops the centre's copy of this very handler
        calls.push_back(*name);  // its captures must still be alive
        later.reset();
    });
    later = center().observe("test.remove", [&] { calls.push_back("later"); });
    name.reset();

    center().post("test.remove");
    center().post("test.remove");
    EXPECT_EQ(calls, std::vector<std::string>{"self"});
}

// The handler added during the first post must not hear that post, so added stays 0. The
// !addedToken guard stops the adder from registering a second one on the next post, so added ends
// at exactly 1.
TEST(NotificationCenter, ObserverAddedDuringDeliveryHearsTheNextPostOnly) {
    int added = 0;
    Observation addedToken;
    Observation adder = center().observe("test.add", [&] {
        if (!addedToken) addedToken = center().observe("test.add", [&] { ++added; });
    });
    center().post("test.add");
    EXPECT_EQ(added, 0);
    center().post("test.add");
    EXPECT_EQ(added, 1);
}

TEST(NotificationCenter, PostFromAnotherThreadIsDeliveredOnTheMainThread) {
    QThread* const mainThread = QThread::currentThread();
    // The counters are atomic because the test must still be well defined if a handler wrongly
    // runs on the poster thread. onMain starts true and is cleared by any call made off the main
    // thread.
    std::atomic<int> calls{0};
    std::atomic<bool> onMain{true};
    Observation token = center().observe("test.thread", [&] {
        if (QThread::currentThread() != mainThread) onMain = false;
        ++calls;
    });

    std::thread poster([] {
        for (int i = 0; i < 3; ++i) center().post("test.thread");
    });
    poster.join();
    // The three posts are queued for the main thread, so nothing runs while only the worker has
    // run.
    EXPECT_EQ(calls, 0);  // queued: nothing runs until the main loop does

    EXPECT_TRUE(processEventsUntil([&] { return calls == 3; })) << calls;
    EXPECT_TRUE(onMain);
}

TEST(NotificationCenter, TokenResetFromAnotherThreadIsSafe) {
    int calls = 0;
    Observation token = center().observe("test.threadreset", [&] { ++calls; });
    // After the token is reset on another thread, the main-thread post must not run the handler.
    // calls can be a plain int, since the handler is never expected to run.
    std::thread([&] { token.reset(); }).join();
    center().post("test.threadreset");
    EXPECT_EQ(calls, 0);
}

}  // namespace

int main(int argc, char** argv) {
    // The application must exist before RUN_ALL_TESTS, because queued cross-thread delivery is
    // only processed by its event loop.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
