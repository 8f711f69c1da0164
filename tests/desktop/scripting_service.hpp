#pragma once

#include <QDBusVirtualObject>
#include <QHash>
#include <QJsonObject>
#include <QString>
#include <map>
#include <memory>
#include <vector>

#include "script_runtime.hpp"

namespace ostrel::desktop {

inline constexpr const char* SCRIPTING_SERVICE = "org.kde.KWin";
inline constexpr const char* SCRIPTING_PATH = "/Scripting";

// The scripting service: /Scripting (org.kde.kwin.Scripting) and, below it, one
// /Scripting/Script<id> (org.kde.kwin.Script) per loaded script.
class ScriptingService : public QDBusVirtualObject {
    Q_OBJECT
  public:
    ScriptingService(CallLog& log, Scene& scene, QJsonObject setting, DBusCaller& caller);
    ~ScriptingService() override;

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

  private:
    void load(const QDBusMessage& message, const QDBusConnection& connection, bool declarative);
    void unload(const QDBusMessage& message, const QDBusConnection& connection);
    void run(int id, const QDBusMessage& message, const QDBusConnection& connection);
    void introspect_call(const QDBusMessage& message, const QDBusConnection& connection);
    int next_index(const QString& method) { return counters_[method]++; }

    CallLog& log_;
    Scene& scene_;
    QJsonObject spec_;
    DBusCaller& caller_;
    QHash<QString, int> counters_;
    int next_id_ = 0;
    std::map<int, std::unique_ptr<LoadedScript>> scripts_;
    // Unloaded scripts wait here for the event loop: a scene may ask for its own unloading from
    // inside one of its handlers, and its engine must not go while that handler runs.
    std::vector<std::unique_ptr<LoadedScript>> retired_;
};

}  // namespace ostrel::desktop
