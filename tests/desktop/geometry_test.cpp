// The overlay's geometry library, run in a plain JavaScript engine of the same Qt that KWin's
// QML engine builds on: every case is a call of destination() with windows made up in script.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QJSEngine>
#include <QString>

namespace {

// An unreadable file gives an empty string, and SetUp reports that as a failure; an empty file is
// caught the same way.
QString library_source() {
    QFile file(OSTREL_GEOMETRY_LIBRARY);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

// Runs destination() and describes the outcome: the caption of the window and the frame as
// JSON, or the error's kind and message.
std::string destination(QJSEngine& engine, const std::string& windows, const std::string& pid,
                        const std::string& title, const std::string& relative) {
    // Each argument is a JavaScript expression spliced in verbatim, so a title must carry its own
    // quotes ('Vantor') and "windows" names the global array that SetUp defines. Errors thrown by
    // destination are caught in script. On success the result is the caption, a space and the
    // frame's JSON; on failure it is "Name: message".
    const QString call =
        QString::fromStdString("(function () { try { const r = destination(" + windows + ", " +
                               pid + ", " + title + ", " + relative +
                               "); return r.window.caption + ' ' + JSON.stringify(r.frame); }"
                               " catch (e) { return e.name + ': ' + e.message; } })()");
    const QJSValue result = engine.evaluate(call);
    return result.toString().toStdString();
}

// Each test gets a fresh engine with the library and the window fixtures loaded, so no test sees
// globals left by another.
class GeometryLibrary : public testing::Test {
  protected:
    void SetUp() override {
        const QString source = library_source();
        ASSERT_FALSE(source.isEmpty()) << "cannot read " << OSTREL_GEOMETRY_LIBRARY;
        // Passing the path as the file name makes engine errors name the library. A failed ASSERT
        // returns from SetUp before the fixture script runs.
        const QJSValue loaded = engine_.evaluate(source, OSTREL_GEOMETRY_LIBRARY);
        ASSERT_FALSE(loaded.isError()) << loaded.toString().toStdString();
        // Two windows of process 42 and one look-alike of another process; "Dup" twice.
        engine_.evaluate(R"js(
            function win(pid, caption, x, y, width, height, minimized) {
                return {pid: pid, caption: caption, minimized: !!minimized,
                        clientGeometry: {x: x, y: y, width: width, height: height}};
            }
            var windows = [
                win(42, "Vantor", 100, 50, 800, 600),
                win(42, "Left", -1900, -300, 800, 400),
                win(7, "Other", 0, 0, 100, 100),
                win(42, "Dup", 0, 0, 10, 10), win(42, "Dup", 0, 0, 10, 10),
                win(42, "Hidden", 0, 0, 10, 10, true),
            ];
        )js");
    }

    QJSEngine engine_;
};

TEST_F(GeometryLibrary, PicksTheWindowAndScalesTheFrame) {
    // pid, title and relative are JavaScript source text; expected is the exact string
    // destination() must return.
    struct Case {
        const char* what;
        std::string pid;
        std::string title;
        std::string relative;
        std::string expected;
    };
    // Frames scale the client area without rounding. For Vantor (100,50,800,600), x 0.5 gives
    // 100+400=500, y 0.25 gives 50+150=200, width 0.3 gives 240 and height 0.001 gives 0.6. For
    // Left (-1900,-300,800,400), x 0.25 gives -1700 and y 0.5 gives -100.
    const Case cases[] = {
        {"whole client area", "42", "'Vantor'", "{x: 0, y: 0, width: 1, height: 1}",
         R"(Vantor {"x":100,"y":50,"width":800,"height":600})"},
        {"a part, unrounded", "42", "'Vantor'", "{x: 0.5, y: 0.25, width: 0.3, height: 0.001}",
         R"(Vantor {"x":500,"y":200,"width":240,"height":0.6})"},
        {"left of and above the primary screen", "42", "'Left'",
         "{x: 0.25, y: 0.5, width: 0.5, height: 0.25}",
         R"(Left {"x":-1700,"y":-100,"width":400,"height":100})"},
        {"right overshoot up to 1.01", "42", "'Vantor'", "{x: 0, y: 0, width: 1.01, height: 1}",
         R"(Vantor {"x":100,"y":50,"width":808,"height":600})"},
        {"bottom overshoot from an offset", "42", "'Vantor'",
         "{x: 0, y: 0.01, width: 1, height: 1}",
         R"(Vantor {"x":100,"y":56,"width":800,"height":600})"},
        {"extra members ignored", "42", "'Vantor'", "{x: 0, y: 0, width: 1, height: 1, title: 'x'}",
         R"(Vantor {"x":100,"y":50,"width":800,"height":600})"},

        {"two windows with the caption", "42", "'Dup'", "{x: 0, y: 0, width: 1, height: 1}",
         "Error: Capture destination is ambiguous or missing"},
        {"caption of another process", "42", "'Other'", "{x: 0, y: 0, width: 1, height: 1}",
         "Error: Capture destination is ambiguous or missing"},
        {"caption differs in case", "42", "'vantor'", "{x: 0, y: 0, width: 1, height: 1}",
         "Error: Capture destination is ambiguous or missing"},
        {"caption differs in spaces", "42", "'Vantor '", "{x: 0, y: 0, width: 1, height: 1}",
         "Error: Capture destination is ambiguous or missing"},
        {"pid as text", "'42'", "'Vantor'", "{x: 0, y: 0, width: 1, height: 1}",
         "Error: Capture destination is ambiguous or missing"},
        {"missing window before a bad frame", "42", "'Nope'", "{x: -1, y: 0, width: 1, height: 1}",
         "Error: Capture destination is ambiguous or missing"},
        {"minimized", "42", "'Hidden'", "{x: 0, y: 0, width: 1, height: 1}",
         "Error: Capture destination is hidden"},
        {"minimized before a bad frame", "42", "'Hidden'", "{x: 0, y: 0, width: 0, height: 1}",
         "Error: Capture destination is hidden"},

        {"past the right edge", "42", "'Vantor'", "{x: 0.5, y: 0, width: 0.52, height: 1}",
         "Error: Invalid capture destination"},
        {"past the bottom edge", "42", "'Vantor'", "{x: 0, y: 0.02, width: 1, height: 1}",
         "Error: Invalid capture destination"},
        {"zero width", "42", "'Vantor'", "{x: 0, y: 0, width: 0, height: 1}",
         "Error: Invalid capture destination"},
        {"zero height", "42", "'Vantor'", "{x: 0, y: 0, width: 1, height: 0}",
         "Error: Invalid capture destination"},
        {"negative x", "42", "'Vantor'", "{x: -0.01, y: 0, width: 0.5, height: 1}",
         "Error: Invalid capture destination"},
        {"negative y", "42", "'Vantor'", "{x: 0, y: -0.01, width: 1, height: 0.5}",
         "Error: Invalid capture destination"},
        {"coordinate as text", "42", "'Vantor'", "{x: '0', y: 0, width: 1, height: 1}",
         "Error: Invalid capture destination"},
        {"missing key", "42", "'Vantor'", "{x: 0, y: 0, width: 1}",
         "Error: Invalid capture destination"},
        {"not a number", "42", "'Vantor'", "{x: NaN, y: 0, width: 1, height: 1}",
         "Error: Invalid capture destination"},
        {"infinite", "42", "'Vantor'", "{x: 0, y: 0, width: Infinity, height: 1}",
         "Error: Invalid capture destination"},
        {"frame that is a number", "42", "'Vantor'", "5", "Error: Invalid capture destination"},
    };
    // Overshoot to 1.01 passes, while 0.5+0.52 and 0.02+1 (both 1.02) fail. A missing or minimized
    // window is reported before a bad frame. SCOPED_TRACE names the failing case, and EXPECT runs
    // on through every case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(destination(engine_, "windows", c.pid, c.title, c.relative), c.expected);
    }
}

// The number 5 gets the library's own error, but null and undefined must raise the engine's
// TypeError. Only the name prefix is compared, since the message wording is the engine's.
TEST_F(GeometryLibrary, AbsentFrameRaisesTheEnginesTypeError) {
    for (const char* relative : {"null", "undefined"}) {
        SCOPED_TRACE(relative);
        const std::string outcome = destination(engine_, "windows", "42", "'Vantor'", relative);
        // rfind with position 0 matches only at the start, so this checks that the outcome begins
        // with "TypeError: ".
        EXPECT_EQ(outcome.rfind("TypeError: ", 0), 0u) << outcome;
    }
}

TEST_F(GeometryLibrary, TakesAnyListAndReturnsTheWindowItself) {
    // KWin hands over its own list type, not a JavaScript array.
    const QJSValue same = engine_.evaluate(
        "const list = {length: 2, 0: windows[2], 1: windows[0]};"
        "destination(list, 42, 'Vantor', {x: 0, y: 0, width: 1, height: 1}).window === "
        "windows[0]");
    EXPECT_TRUE(same.toBool()) << same.toString().toStdString();
}

}  // namespace

// QJSEngine needs an application object for its whole life.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
