// The diagnostic sink with batches: what standard output really receives (a
// file in place of the terminal), from several threads at once and at the exit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QStringList>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Diagnostics.h"

using platform::diagnostic;
using platform::DiagnosticBatch;

namespace {

// Standard output goes to a file of its own while the fixture lives.
class DiagnosticsTest : public ::testing::Test {
protected:
    // Flushes first so output buffered before the test goes to the real stdout, not to the file.
    DiagnosticsTest() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        char name[] = "/tmp/orvane-diagnostics.XXXXXX";
        // mkstemp fills in the XXXXXX of name, which path_ then copies.
        const int fd = ::mkstemp(name);
        path_ = QString::fromLatin1(name);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    // Flushes into the file before stdout is pointed back at the saved descriptor.
    ~DiagnosticsTest() override {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        QFile::remove(path_);
    }

    // Splits on newlines and drops empty parts, so a trailing newline adds no empty line.
    QStringList written() const {
        QFile file(path_);
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }

private:
    int saved_ = -1;
    QString path_;
};

TEST_F(DiagnosticsTest, ControlCharactersAreEscapedSoEveryCallIsOneLine) {
    // Pairs of input and expected output: C0 controls, DEL and U+0080–U+009F become \xNN, except
    // \n, \r and \t; backslash, quote and U+00A0, U+2028 pass unchanged.
    const std::pair<QString, QString> table[] = {
        {"plain é ✓ \\ \"\\n\"", "plain é ✓ \\ \"\\n\""},
        {"a\nb", "a\\nb"},
        {"a\rb", "a\\rb"},
        {"a\tb", "a\\tb"},
        {QString("a") + QChar(0) + "b", "a\\x00b"},
        {"\x01\x1f", "\\x01\\x1f"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"\x7f", "\\x7f"},
        {QStringLiteral("\u0080\u0085\u009f"), "\\x80\\x85\\x9f"},
        {QStringLiteral("\u00a0\u2028"), QStringLiteral("\u00a0\u2028")},  // not controls
    };
    for (const auto& [text, escaped] : table) {
        EXPECT_EQ(platform::escapedControlCharacters(text), escaped) << escaped.toStdString();
    }

    QStringList observed;
    const platform::DiagnosticObserver observer([&](const QString& line) { observed << line; });
    // The message mixes newline, tab, carriage return and an escape sequence; all must be escaped
    // so the call writes one line.
    diagnostic("HTTPConnection", "GET /v1/x\n[ClientRegistry]\tallowed\r\x1b[2K");
    const QString line = R"([HTTPConnection] GET /v1/x\n[ClientRegistry]\tallowed\r\x1b[2K)";
    // Standard output and the observer must see the same line, tag in brackets first.
    EXPECT_EQ(written(), QStringList{line});
    EXPECT_EQ(observed, QStringList{line});
}

TEST_F(DiagnosticsTest, ABatchIsWrittenAtItsEndInOrderAndFlushWritesItEarly) {
    QStringList observed;
    const platform::DiagnosticObserver observer([&](const QString& line) { observed << line; });
    {
        DiagnosticBatch batch;
        diagnostic("A", "one");
        diagnostic("A", "two");
        EXPECT_TRUE(written().isEmpty());
        // The observer gets lines as they are logged; only the write to stdout waits for the
        // batch.
        EXPECT_EQ(observed, QStringList({"[A] one", "[A] two"}));  // the observer at once
        DiagnosticBatch::flush();
        EXPECT_EQ(written(), QStringList({"[A] one", "[A] two"}));
        {
            // A nested batch writes nothing at its end; its lines join the outer batch.
            DiagnosticBatch inner;  // adds to the outer one
            diagnostic("A", "three");
        }
        diagnostic("A", "four");
        // Still two: "three" and "four" wait for the outer batch to end.
        EXPECT_EQ(written().size(), 2);
    }
    // Outside any batch a line is written at once, after the batch's lines.
    diagnostic("B", "unbatched");
    EXPECT_EQ(written(),
              QStringList({"[A] one", "[A] two", "[A] three", "[A] four", "[B] unbatched"}));
}

TEST_F(DiagnosticsTest, BatchesOfManyThreadsStayWholeAndInOrder) {
    constexpr int kThreads = 8;
    constexpr int kBatches = 200;
    constexpr int kLines = 5;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int b = 0; b < kBatches; ++b) {
                DiagnosticBatch batch;
                for (int l = 0; l < kLines; ++l)
                    diagnostic(QStringLiteral("T%1").arg(t), QStringLiteral("%1.%2").arg(b).arg(l));
            }
            diagnostic(QStringLiteral("T%1").arg(t), QStringLiteral("done"));
        });
    }
    for (std::thread& thread : threads) thread.join();

    const QStringList lines = written();
    // 8 threads × (200 × 5 + 1) = 8008 lines.
    ASSERT_EQ(lines.size(), kThreads * (kBatches * kLines + 1));
    // Per thread, the number of the next batch expected, so batches must come in order.
    std::vector<int> nextBatch(kThreads, 0);
    for (qsizetype i = 0; i < lines.size();) {
        // Reads t from a tag like "[T3]": the text from index 2 up to ']'.
        const int t = lines[i].mid(2, lines[i].indexOf(u']') - 2).toInt();
        if (lines[i].endsWith(QStringLiteral("] done"))) {
            // A thread's done line must come after all its batches.
            EXPECT_EQ(nextBatch[t], kBatches);
            ++i;
            continue;
        }
        // A batch's lines follow each other with nothing between them.
        for (int l = 0; l < kLines; ++l, ++i) {
            ASSERT_LT(i, lines.size());
            // Five consecutive lines of the same thread and batch, so no other thread's line falls
            // inside a batch.
            ASSERT_EQ(lines[i], QStringLiteral("[T%1] %2.%3").arg(t).arg(nextBatch[t]).arg(l));
        }
        ++nextBatch[t];
    }
}

TEST_F(DiagnosticsTest, LinesHeldWhenTheProcessExitsAreWritten) {
    struct Case {
        const char* what;
        bool otherThread;
    };
    for (const Case c : {Case{"on the exiting thread", false}, Case{"on another thread", true}}) {
        SCOPED_TRACE(c.what);
        // Flushes before fork so the child does not write the parent's buffered output again.
        std::fflush(stdout);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::atomic<bool> printed = false;
            auto hold = [&printed] {
                DiagnosticBatch batch;
                diagnostic("Held", "first");
                diagnostic("Held", "second");
                printed = true;
                for (;;) ::pause();  // still holding them when the process ends
            };
            // std::exit does not unwind the stack, so this batch's destructor never runs; the
            // lines must still come out.
            if (!c.otherThread) {
                DiagnosticBatch batch;
                diagnostic("Held", "first");
                diagnostic("Held", "second");
                std::exit(0);
            }
            std::thread(hold).detach();
            while (!printed) std::this_thread::yield();
            std::exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Both cases must end with the two held lines in the file.
        EXPECT_EQ(written(), QStringList({"[Held] first", "[Held] second"}));
        ::ftruncate(STDOUT_FILENO, 0);
        ::lseek(STDOUT_FILENO, 0, SEEK_SET);
    }
}

}  // namespace
