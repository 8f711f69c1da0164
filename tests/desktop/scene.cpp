/*
 * Keeps the state of a simulated desktop: windows, screens, the active window and the screen-lock
 * flag. It is built from a scenario object and changed by that scenario's "changes" list. A change
 * fires either from a faked service call through on_call or from a timer set by on_run, and both
 * paths go through apply_logged, which logs the change and records a malformed one as
 * "changeFailed". apply updates the state, then emits the Scene or SceneWindow signal that
 * listeners follow. Windows and screens are children of the Scene, and removed ones are freed with
 * deleteLater.
 */
#include "scene.hpp"

#include <QTimer>
#include <stdexcept>

#include "call_log.hpp"
#include "scenario.hpp"

namespace ostrel::desktop {

namespace {

// Each field falls back on its own, so {"x": 10} over 0,0,640,480 gives 10,0,640,480. A non-object
// keeps the whole fallback.
Rect rect_from(const QJsonValue& value, const Rect& fallback) {
    if (!value.isObject()) return fallback;
    const QJsonObject object = value.toObject();
    return Rect{object.value("x").toDouble(fallback.x), object.value("y").toDouble(fallback.y),
                object.value("width").toDouble(fallback.width),
                object.value("height").toDouble(fallback.height)};
}

QString required_id(const QJsonObject& change) {
    if (!change.value("id").isString()) {
        throw std::invalid_argument("change needs an \"id\" text");
    }
    return change.value("id").toString();
}

QRect screen_rect(const QJsonValue& value) {
    const QJsonObject object = value.toObject();
    const QRect rect(object.value("x").toInt(0), object.value("y").toInt(0),
                     object.value("width").toInt(0), object.value("height").toInt(0));
    // Missing fields read as 0, so a screen with no width or height, or a non-positive one, is
    // rejected. A non-object is rejected too, because all its fields read as 0.
    if (!value.isObject() || rect.isEmpty()) {
        throw std::invalid_argument("a screen needs a positive width and height");
    }
    return rect;
}

}  // namespace

void SceneScreen::set_geometry(const QRect& geometry) {
    // Emits only on a real change, so setting a screen to its current geometry sends nothing.
    if (geometry == geometry_) return;
    geometry_ = geometry;
    emit geometryChanged();
}

Scene::Scene(CallLog& log, const QJsonObject& scenario)
    : log_(log),
      activation_(scenario.value("activation")),
      changes_(scenario.value("changes").toArray()) {
    // Windows are added first so that "active" can be looked up among them.
    for (const QJsonValue& window : scenario.value("windows").toArray()) {
        add_window(window.toObject());
    }
    const QJsonValue active = scenario.value("active");
    if (active.isString()) {
        active_ = find(active.toString());
        if (!active_) throw std::invalid_argument("\"active\" names no window of the scene");
    }
    // Without a "screens" key the scene has one 1920x1080 screen at the origin. A "screens" value
    // that is present but not an array throws.
    set_screens(scenario.contains("screens")
                    ? scenario.value("screens")
                    : QJsonArray{QJsonObject{{"width", 1920}, {"height", 1080}}});
    locked_ = scenario.value("screensaver").toObject().value("locked").toBool(false);
}

void Scene::set_screens(const QJsonValue& list) {
    if (!list.isArray()) throw std::invalid_argument("\"screens\" must be an array");
    std::vector<QRect> rects;
    // Every entry is checked before the old screens are touched. A bad list therefore throws and
    // leaves the current screens in place.
    for (const QJsonValue& screen : list.toArray()) rects.push_back(screen_rect(screen));
    // Old screens go later: a script may still be reading them in the signal it gets now.
    for (SceneScreen* screen : screens_) screen->deleteLater();
    screens_.clear();
    for (const QRect& rect : rects) {
        auto* screen = new SceneScreen;
        screen->setParent(this);
        screen->set_geometry(rect);
        screens_.push_back(screen);
    }
}

QRect Scene::virtual_geometry() const {
    QRect all;
    // Uniting with the empty starting QRect yields the first screen itself. Screens at 0,0
    // 1920x1080 and 1920,0 1280x1024 give 0,0 3200x1080.
    for (const SceneScreen* screen : screens_) all = all.united(screen->geometry());
    return all;
}

// Linear search that returns the first window with that id.
SceneWindow* Scene::find(const QString& id) const {
    for (SceneWindow* window : windows_) {
        if (window->id == id) return window;
    }
    return nullptr;
}

void Scene::add_window(const QJsonObject& setting) {
    auto* window = new SceneWindow;
    window->setParent(this);
    // A window without an id gets one generated from the list size. When no id is given, the third
    // window added becomes {00000000-0000-4000-8000-000000000003}.
    window->id = setting.contains("id")
                     ? setting.value("id").toString()
                     : QString("{00000000-0000-4000-8000-%1}")
                           .arg(static_cast<qulonglong>(windows_.size() + 1), 12, 10, QChar('0'));
    window->caption = setting.value("caption").toString();
    window->resource_class = setting.value("resourceClass").toString();
    window->desktop_file_name = setting.value("desktopFileName").toString();
    window->pid = static_cast<qint64>(setting.value("pid").toDouble(0));
    window->frame = rect_from(setting.value("frame"), Rect{0, 0, 640, 480});
    // The client area defaults to the frame, and the frame defaults to 640x480 at the origin.
    window->client = rect_from(setting.value("client"), window->frame);
    window->minimized = setting.value("minimized").toBool(false);
    windows_.push_back(window);
}

void Scene::request_activation(SceneWindow* window) {
    // The request is logged before the mode is checked, so a "never" scenario still records every
    // attempt.
    log_.write({{"event", "activeWindow"}, {"id", window ? window->id : QJsonValue()}});
    if (activation_.isString() && activation_.toString() == "never") return;
    const int delay_ms = activation_.toObject().value("delay_ms").toInt(0);
    if (delay_ms <= 0) {
        activate(window);
        return;
    }
    // The QPointer drops the activation if the window was deleted before the delay ended.
    QTimer::singleShot(delay_ms, this, [this, target = QPointer<SceneWindow>(window)] {
        if (target) activate(target);
    });
}

void Scene::activate(SceneWindow* window) {
    // Activating the window that is already active neither logs nor emits.
    if (window == active_) return;
    active_ = window;
    log_.write({{"event", "activated"}, {"id", window ? window->id : QJsonValue()}});
    emit windowActivated(window);
}

void Scene::set_minimized(SceneWindow* window, bool value) {
    // Every request is logged, even one that changes nothing. The signal goes out only on a real
    // change.
    log_.write({{"event", "minimized"}, {"id", window->id}, {"value", value}});
    if (window->minimized == value) return;
    window->minimized = value;
    emit window->minimizedChanged();
}

void Scene::apply(const QJsonObject& change) {
    const QString type = change.value("type").toString();
    if (type == "add") {
        const QJsonObject setting = change.value("window").toObject();
        // Only an explicit id is checked against existing windows.
        if (setting.contains("id") && find(setting.value("id").toString())) {
            throw std::invalid_argument("a window with that id exists already");
        }
        add_window(setting);
        emit windowAdded(windows_.back());
        emit windowsChanged();
        return;
    }
    if (type == "screens" || type == "screen") {
        // The union is compared before and after, so virtualScreenGeometryChanged goes out only
        // when the overall area moved or resized.
        const QRect before = virtual_geometry();
        if (type == "screens") {
            set_screens(change.value("screens"));
            emit screensChanged();
        } else {
            const int index = change.value("index").toInt(-1);
            if (index < 0 || index >= static_cast<int>(screens_.size())) {
                throw std::invalid_argument("change names no screen of the scene");
            }
            screens_[static_cast<std::size_t>(index)]->set_geometry(
                screen_rect(change.value("geometry")));
        }
        if (virtual_geometry() != before) emit virtualScreenGeometryChanged();
        return;
    }
    if (type == "virtualScreen") {
        // On its own, without a change of any one screen: the scene must not depend on the two
        // coming together.
        emit virtualScreenGeometryChanged();
        return;
    }
    if (type == "desktop") {
        emit currentDesktopChanged();
        return;
    }
    if (type == "activity") {
        emit currentActivityChanged();
        return;
    }
    if (type == "lock") {
        if (!change.value("value").isBool()) throw std::invalid_argument("lock needs a boolean");
        locked_ = change.value("value").toBool();
        // A lock change emits the screen saver signal with a single boolean. The "activeChanged"
        // type below can send any arguments instead.
        emit activeChanged({locked_});
        return;
    }
    if (type == "activeChanged") {
        QVariantList args;
        for (const QJsonValue& arg : change.value("args").toArray()) {
            args.append(to_dbus_value(arg));
        }
        emit activeChanged(args);
        return;
    }
    if (type == "activate") {
        // Only "activate" may leave out the id, which means no window is active. Every other type
        // below needs an existing window, so an unknown type with a missing id reports the id
        // error first.
        if (change.value("id").isNull() || change.value("id").isUndefined()) {
            activate(nullptr);
            return;
        }
    }
    SceneWindow* window = find(required_id(change));
    if (!window) throw std::invalid_argument("change names no window of the scene");
    if (type == "close") {
        // The window leaves the list and the active slot before any signal, so handlers of closed
        // and windowsChanged already see the scene without it. deleteLater keeps the object alive
        // while those handlers run.
        std::erase(windows_, window);
        if (active_ == window) activate(nullptr);
        emit window->closed();
        emit windowsChanged();
        window->deleteLater();
    } else if (type == "caption") {
        window->caption = change.value("caption").toString();
        emit window->captionChanged();
    } else if (type == "geometry") {
        // Frame and client change independently. Each signal goes out only for the part the change
        // names, and missing fields keep their old values.
        if (change.contains("frame")) {
            window->frame = rect_from(change.value("frame"), window->frame);
            emit window->frameGeometryChanged();
        }
        if (change.contains("client")) {
            window->client = rect_from(change.value("client"), window->client);
            emit window->clientGeometryChanged();
        }
    } else if (type == "activate") {
        activate(window);
    } else if (type == "minimized") {
        // Unlike set_minimized, this emits even when the value does not change.
        window->minimized = change.value("value").toBool();
        emit window->minimizedChanged();
    } else {
        throw std::invalid_argument("unknown change type: " + type.toStdString());
    }
}

void Scene::apply_logged(const QJsonObject& change) {
    // The change is logged before it is applied, so a failure entry always follows its change.
    // Exception types other than std::invalid_argument still propagate.
    log_.write({{"event", "change"}, {"change", change}});
    try {
        apply(change);
    } catch (const std::invalid_argument& error) {
        log_.write({{"event", "changeFailed"}, {"change", change}, {"message", error.what()}});
    }
}

void Scene::on_call(const QString& method, int index, bool before_reply) {
    for (const QJsonValue& entry : changes_) {
        const QJsonObject change = entry.toObject();
        // A change without "before_reply" runs after the reply. One without "nth" fires on every
        // call of that method, and all matching changes apply in list order.
        if (change.value("on").toString() != method) continue;
        if (change.value("before_reply").toBool() != before_reply) continue;
        if (change.contains("nth") && change.value("nth").toInt() != index) continue;
        apply_logged(change);
    }
}

void Scene::on_run(int run_index) {
    for (const QJsonValue& entry : changes_) {
        const QJsonObject change = entry.toObject();
        // Changes tied to a call are left to on_call, even when they also have "after_ms". "run"
        // defaults to 0.
        if (!change.contains("after_ms") || change.contains("on")) continue;
        if (change.value("run").toInt(0) != run_index) continue;
        // Delays count from this call. The scene is the timer's context, so pending changes are
        // dropped if the scene is destroyed first.
        QTimer::singleShot(change.value("after_ms").toInt(), this,
                           [this, change] { apply_logged(change); });
    }
}

}  // namespace ostrel::desktop
