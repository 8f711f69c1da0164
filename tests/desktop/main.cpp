// The simulated desktop: owns org.kde.KWin and org.kde.KWin.ScreenShot2 on one connection of a
// private bus and behaves as its scenario says. See README.md for the scenario and the log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "animation_clock.hpp"
#include "call_log.hpp"
#include "control_service.hpp"
#include "scene.hpp"
#include "screensaver_service.hpp"
#include "screenshot_service.hpp"
#include "script_runtime.hpp"
#include "scripting_service.hpp"

namespace {

using namespace ostrel::desktop;

// Self-pipe: the signal handler only writes one byte to the write end, and a notifier on the read
// end turns that byte into quit() on the event loop.
int stop_pipe[2] = {-1, -1};
// This points at run's CallLog only while the event loop runs, so the message handler never writes
// to a destroyed log.
CallLog* message_log = nullptr;

void on_stop_signal(int) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t ignored = ::write(stop_pipe[1], &byte, 1);
}

// Script errors inside signal handlers and timers reach us only as Qt warnings; the log keeps
// them next to the calls so that a failing test shows why its script went quiet.
void log_qt_message(QtMsgType type, const QMessageLogContext&, const QString& text) {
    std::fprintf(stderr, "ostrel-desktop: %s\n", text.toLocal8Bit().constData());
    // Debug and info messages go to stderr only; every other kind is also logged.
    if (message_log && type != QtDebugMsg && type != QtInfoMsg) {
        message_log->write({{"event", "warning"}, {"message", text}});
    }
}

struct Options {
    QString scenario;
    QString log;
    QString state_dir;
};

// Options come as "--name value" pairs after the program name. A repeated option keeps its last
// value, and a lone trailing argument is skipped by the i + 1 bound. All three options are
// required.
Options parse_options(const QStringList& args) {
    Options options;
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--scenario") {
            options.scenario = args[i + 1];
        } else if (args[i] == "--log") {
            options.log = args[i + 1];
        } else if (args[i] == "--state-dir") {
            options.state_dir = args[i + 1];
        } else {
            throw std::invalid_argument("unknown option " + args[i].toStdString());
        }
    }
    if (options.scenario.isEmpty() || options.log.isEmpty() || options.state_dir.isEmpty()) {
        throw std::invalid_argument(
            "usage: ostrel-desktop --scenario FILE --log FILE --state-dir DIR");
    }
    return options;
}

QJsonObject read_scenario(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot read scenario " + path.toStdString());
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (!document.isObject()) {
        throw std::runtime_error("scenario is not a JSON object: " +
                                 error.errorString().toStdString());
    }
    return document.object();
}

bool section_present(const QJsonObject& scenario, const char* key) {
    const QJsonValue section = scenario.value(key);
    // A missing key reads as Undefined, not null, so an absent section counts as present. Only
    // JSON null or "present": false makes a section absent, and a non-boolean "present" counts as
    // true.
    return !section.isNull() && section.toObject().value("present").toBool(true);
}

void own_name(QDBusConnection& connection, const QString& name) {
    const auto reply =
        connection.interface()->registerService(name, QDBusConnectionInterface::DontQueueService,
                                                QDBusConnectionInterface::DontAllowReplacement);
    // With no queueing and no replacement, a name already held by another connection fails at once
    // and ends the run.
    if (!reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceRegistered) {
        throw std::runtime_error("cannot own " + name.toStdString());
    }
}

int run(int argc, char** argv) {
    // Headless on every machine: the overlay's windows render off screen with Qt Quick's
    // software renderer, which needs no GPU and still reports each frame it shows.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const Options options = parse_options(QStringList(argv, argv + argc));
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        // Qt's GUI start-up insists on one; a private directory keeps its complaint out of
        // every test's output.
        const QByteArray runtime_dir = (options.state_dir + "/runtime").toLocal8Bit();
        ::mkdir(runtime_dir.constData(), 0700);
        qputenv("XDG_RUNTIME_DIR", runtime_dir);
    }
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    const QJsonObject scenario = read_scenario(options.scenario);

    CallLog log(options.log);
    message_log = &log;
    qInstallMessageHandler(log_qt_message);

    QDBusConnection connection = QDBusConnection::sessionBus();
    if (!connection.isConnected()) {
        throw std::runtime_error("cannot connect to the bus: " +
                                 connection.lastError().message().toStdString());
    }

    // Made before any scene and gone after the last one, so no animation outlives it.
    AnimationClock clock;
    if (scenario.value("clock").toString() == "held") clock.hold();
    Scene scene(log, scenario);
    DBusCaller caller(log, scenario.value("callDBus").toObject());
    ScreenshotService screenshot(log, scene, scenario.value("screenshot").toObject(),
                                 options.state_dir);
    const QJsonObject scripting_spec = scenario.value("scripting").toObject();
    ScriptingService scripting(log, scene, scripting_spec, caller);
    // Locals are destroyed in reverse order, so each service goes before the log, scene, caller
    // and clock it refers to.
    ControlService control(log, scene, clock);
    ScreenSaverService screensaver(log, scene, scenario.value("screensaver").toObject());
    register_kwin_module(Runtime{log, scene, caller});

    // The objects are registered before any name is owned, so a client that sees a name appear can
    // call its path at once. SubPath also routes paths below SCRIPTING_PATH to the scripting
    // object.
    connection.registerVirtualObject(SCREENSHOT_PATH, &screenshot);
    if (section_present(scenario, "scripting") && scripting_spec.value("object").toBool(true)) {
        connection.registerVirtualObject(SCRIPTING_PATH, &scripting, QDBusConnection::SubPath);
    }
    connection.registerVirtualObject(CONTROL_PATH, &control);
    connection.registerVirtualObject(SCREENSAVER_PATH, &screensaver);

    // The control name is always owned. Every other name is owned only when its section is
    // present, while the screenshot and screensaver objects stay registered either way.
    own_name(connection, CONTROL_SERVICE);
    if (section_present(scenario, "screenshot")) own_name(connection, SCREENSHOT_SERVICE);
    if (section_present(scenario, "scripting")) own_name(connection, SCRIPTING_SERVICE);
    if (section_present(scenario, "screensaver")) own_name(connection, SCREENSAVER_SERVICE);

    if (::pipe2(stop_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    QSocketNotifier stop_notifier(stop_pipe[0], QSocketNotifier::Read);
    QObject::connect(&stop_notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    std::signal(SIGTERM, on_stop_signal);
    std::signal(SIGINT, on_stop_signal);
    // With SIGPIPE ignored, writing to a closed pipe or socket fails with EPIPE instead of killing
    // the process.
    std::signal(SIGPIPE, SIG_IGN);

    // "ready" is printed only after every name is owned and the stop handling is in place, so a
    // test waiting for it can call at once.
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    const int status = app.exec();
    message_log = nullptr;
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ostrel-desktop: %s\n", error.what());
        // Any std::exception thrown during start-up, such as a bad option, an unreadable scenario
        // or a name already owned, ends the process with status 2.
        return 2;
    }
}
