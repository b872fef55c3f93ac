/*
 * Checks how the application layer turns exceptions that escape event-loop handlers into
 * message-box text, and how its listener and timer behave. DefaultExceptionText is tried on single
 * and nested exceptions. The handling tests queue a throwing call and then a sentinel call on the
 * Qt event loop, and pump events until the sentinel runs. A TBoxAnswerer records every box that
 * would have appeared. Queued calls to the same receiver run in posting order, so once the
 * sentinel's flag is set, the throw has already been handled.
 */
#include "common/ui/Application.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>

#include <stdexcept>

#include "common/base/KmException.h"
#include "common/ui/KmTimer.h"
#include "support/ui/UiTestSupport.h"

namespace {

// Returns an exception_ptr to a km::Exception carrying outer, with a runtime_error carrying inner
// nested inside it through std::throw_with_nested. The outer catch captures that combined object
// so callers can rethrow the whole chain.
std::exception_ptr Nested(const std::string& outer, const std::string& inner) {
    try {
        try {
            throw std::runtime_error(inner);
        } catch (...) {
            std::throw_with_nested(km::Exception(outer));
        }
    } catch (...) {
        return std::current_exception();
    }
}

TEST(DefaultExceptionText, InnermostMessageAndFullStop) {
    struct Case {
        std::string message;
        std::string expected;
    };
    // By these pairs, a full stop is added unless the text already ends in '.', '!', ')', '"' or
    // ','. '?' and ':' are not among these endings, so "Wirklich?" becomes "Wirklich?.". A
    // trailing multi-byte letter such as ß must not be taken for punctuation, and an empty message
    // stays empty.
    const Case cases[] = {
        {"Datei fehlt", "Datei fehlt."},
        {"Datei fehlt.", "Datei fehlt."},
        {"Wirklich?", "Wirklich?."},
        {"Achtung!", "Achtung!"},
        {"(Code 5)", "(Code 5)"},
        {"Größe: 5", "Größe: 5."},
        {"Maß", "Maß."},
        {"Pfad \"x\"", "Pfad \"x\""},
        {"Ende,", "Ende,"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(km::DefaultExceptionText(std::make_exception_ptr(km::Exception(c.message))),
                  c.expected)
            << c.message;
    }
    // Only the innermost message of a nested chain is used: "außen" is dropped and "innen" gets
    // the full stop.
    EXPECT_EQ(km::DefaultExceptionText(Nested("außen", "innen")), "innen.");
    // An abort produces no text at all (nullopt), which is how the callers know to show nothing.
    EXPECT_EQ(km::DefaultExceptionText(std::make_exception_ptr(km::EAbort())), std::nullopt);
}

// Exceptions escaping the handlers that run from the event loop: posted
// calls (caught by notify) and our timers.
TEST(DefaultHandling, ShowsBoxWithTitleAndDropsAbort) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"posted call",
         [] { throw km::EInternalError("Thread not found: X"); },
         {"Thread not found: X."}},
        {"nested chain",
         [] { std::rethrow_exception(Nested("outer", "inner cause")); },
         {"inner cause."}},
        {"silent abort", [] { throw km::EAbort(); }, {}},
    };
    for (const auto& c : cases) {
        kmtest::TBoxAnswerer answerer;
        bool done = false;
        // The throwing call is queued before the sentinel, so by the time done is true its
        // exception has been through the application's handling.
        QMetaObject::invokeMethod(qApp, c.raise, Qt::QueuedConnection);
        QMetaObject::invokeMethod(
            qApp, [&] { done = true; }, Qt::QueuedConnection);
        ASSERT_TRUE(kmtest::ProcessEventsUntil([&] { return done; })) << c.name;
        std::vector<std::string> texts;
        // Every box shown must carry the product caption and the critical icon. The abort case
        // expects an empty list, so an abort must not show any box.
        for (const auto& box : answerer.Boxes()) {
            texts.push_back(box.text);
            EXPECT_EQ(box.caption, "Online-Updater");
            EXPECT_EQ(box.icon, QMessageBox::Critical);
        }
        EXPECT_EQ(texts, c.texts) << c.name;
    }

    // Timer callbacks are the second route out of the event loop. The callback disables the timer
    // before throwing so that it does not keep firing and raising further boxes.
    kmtest::TBoxAnswerer answerer;
    km::TKmTimer timer;
    timer.SetInterval(1);
    timer.SetOnTimer([&] {
        timer.SetEnabled(false);
        throw std::runtime_error("Zeitgeber");
    });
    ASSERT_TRUE(kmtest::ProcessEventsUntil([&] { return !answerer.Boxes().empty(); }));
    EXPECT_EQ(answerer.Boxes()[0].text, "Zeitgeber.");
}

// What a box says can be copied, as on the product's first platform: into a
// mail to support, or by a script on a virtual display.
TEST(MessageBox, CtrlCCopiesTheCaptionAndTheText) {
    // Clearing first makes sure the expected text can only come from the Ctrl+C press.
    QGuiApplication::clipboard()->clear();
    // The answerer's callback runs while the box is open and modal, so the box is the active modal
    // widget and can be sent the key press directly.
    kmtest::TBoxAnswerer answerer([](size_t) {
        QWidget* box = QApplication::activeModalWidget();
        ASSERT_NE(box, nullptr);
        QKeyEvent copy(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier);
        QApplication::sendEvent(box, &copy);
    });
    km::ShowMessageBox("Der Vorgang war nicht erfolgreich (-2).\r\n\r\nDas Paket fehlt.", "Fehler",
                       QMessageBox::Critical);
    ASSERT_EQ(answerer.Boxes().size(), 1u);
    // Expected layout: the caption, a blank line, then the text with each CRLF turned into LF,
    // followed by a trailing newline.
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
              "Fehler\n\nDer Vorgang war nicht erfolgreich (-2).\n\nDas Paket fehlt.\n");
}

TEST(ApplicationEvents, ListenerSeesEventsAndTakesExceptions) {
    std::vector<std::string> caught;
    int metaCalls = 0;
    {
        km::TApplicationEvents listener;
        listener.OnMessage = [&](QObject*, QEvent* event, bool&) {
            // Queued invokeMethod calls arrive as MetaCall events, and two are posted below, hence
            // the lower bound of two.
            metaCalls += event->type() == QEvent::MetaCall;
        };
        listener.OnException = [&](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                caught.push_back(e.what());
            }
        };
        kmtest::TBoxAnswerer answerer;
        bool done = false;
        QMetaObject::invokeMethod(
            qApp, [] { throw std::runtime_error("an den Zuhörer"); }, Qt::QueuedConnection);
        QMetaObject::invokeMethod(
            qApp, [&] { done = true; }, Qt::QueuedConnection);
        ASSERT_TRUE(kmtest::ProcessEventsUntil([&] { return done; }));
        // Because OnException is set, the exception goes to the listener instead of the default
        // handling, so no box may appear.
        EXPECT_TRUE(answerer.Boxes().empty());
    }
    // Checked after the listener has been destroyed; caught and metaCalls outlive it because they
    // are declared outside its scope.
    EXPECT_EQ(caught, std::vector<std::string>{"an den Zuhörer"});
    EXPECT_GE(metaCalls, 2);
}

TEST(KmTimer, IntervalChangesBetweenTicksAndZeroNeverFires) {
    km::TKmTimer timer;
    std::vector<int> intervals;
    timer.SetInterval(3);
    timer.SetOnTimer([&] {
        // Each tick records the interval it ran with and then doubles it. Starting from 3 this
        // gives 3, 6, 12, but only if each new interval takes effect from the next tick onward.
        intervals.push_back(timer.Interval());
        timer.SetInterval(timer.Interval() * 2);
        if (intervals.size() == 3) {
            timer.SetEnabled(false);
        }
    });
    ASSERT_TRUE(kmtest::ProcessEventsUntil([&] { return intervals.size() == 3; }));
    EXPECT_EQ(intervals, (std::vector<int>{3, 6, 12}));
    EXPECT_FALSE(timer.IsActive());

    // An interval of zero keeps the timer inactive even when it is enabled, so it never fires.
    timer.SetInterval(0);
    timer.SetEnabled(true);
    EXPECT_FALSE(timer.IsActive());
}

}  // namespace
