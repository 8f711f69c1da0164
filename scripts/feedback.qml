// Capture feedback overlay: a white flash over the captured frame and, when asked, the flight
// of the snapshot into a destination window. Commands are pulled from ostrel one at a time;
// progress goes back as events; the scene unloads itself at its end.
import QtQuick
import QtQuick.Window
import QtQml.Models
import org.kde.kwin
import "feedbackGeometry.js" as Geometry

Item {
    id: root

    // ostrel fills these four in before writing the file; the defaults keep it loadable as is.
    property var options: /*OPTIONS*/ null
    property string bus: /*BUS*/ ""
    property string scriptName: /*NAME*/ ""
    property real motionFactor: /*FACTOR*/ 1

    property rect frame: Qt.rect(options.bounds.x, options.bounds.y, options.bounds.width,
                                 options.bounds.height)
    property bool showing: false
    property bool started: false
    property bool closing: false
    property bool flying: false
    property bool initialized: false
    property bool readySent: false
    property real flashOpacity: 0
    property var target: null
    property url screenshot: Qt.resolvedUrl("capture.png")

    function begin() {
        if (started || closing)
            return;
        started = true;
        showing = true;
        if (options.flash)
            flash.start();
        next.call();
    }

    function finish() {
        if (closing)
            return;
        closing = true;
        showing = false;
        flight.stop();
        deadline.stop();
        done.call();
    }

    function handleCommand(text) {
        const command = JSON.parse(text);
        if (command.command === "close") {
            finish();
            return;
        }
        if (command.command !== "animate" || flying || !options.animate)
            throw new Error("Invalid capture feedback command");
        const found = Geometry.destination(Workspace.windows, options.pid, command.title,
                                           command.frame);
        target = found.window;
        const to = found.frame;
        const distance = Math.sqrt(Math.pow(to.x - frame.x, 2) + Math.pow(to.y - frame.y, 2));
        // Long trips take longer, but never much more than two thirds of a second at speed 1.
        flight.duration = Math.round((680 - 400 * Math.exp(-distance / 2000)) * motionFactor);
        flight.to = Qt.rect(to.x, to.y, to.width, to.height);
        flying = true;
        flight.start();
        // Keeps a call pending through the flight, so that whatever comes next (or the
        // program's disappearance) ends the scene.
        next.call();
    }

    // Never shown itself: it loads the snapshot once so that begin() waits for it, and every
    // screen's copy shares the cached image through the same source and size.
    Image {
        id: snapshot
        visible: false
        source: root.screenshot
        sourceSize: Qt.size(2560, 1600)
        onStatusChanged: {
            if (status === Image.Ready && root.initialized)
                root.begin();
            else if (status === Image.Error)
                root.finish();
        }
    }

    Component.onCompleted: {
        initialized = true;
        if (snapshot.status === Image.Ready)
            begin();
        else if (snapshot.status === Image.Error)
            finish();
    }

    Instantiator {
        model: Workspace.screens

        delegate: Window {
            id: overlay

            readonly property var output: modelData
            // Read by the compositor on its internal windows: show output only, cast no shadow.
            property bool outputOnly: true
            property bool kwin_shadow_enabled: false

            x: output.geometry.x
            y: output.geometry.y
            width: output.geometry.width
            height: output.geometry.height
            color: "transparent"
            visible: root.showing
            flags: Qt.ToolTip | Qt.FramelessWindowHint | Qt.BypassWindowManagerHint
                   | Qt.WindowStaysOnTopHint | Qt.WindowTransparentForInput
                   | Qt.WindowDoesNotAcceptFocus

            onFrameSwapped: {
                if (root.showing && !root.readySent) {
                    root.readySent = true;
                    ready.call();
                }
            }

            Connections {
                target: overlay.output
                function onGeometryChanged() {
                    root.finish();
                }
            }

            Item {
                x: root.frame.x - overlay.output.geometry.x
                y: root.frame.y - overlay.output.geometry.y
                width: root.frame.width
                height: root.frame.height
                visible: root.options.animate

                Image {
                    anchors.fill: parent
                    source: root.screenshot
                    sourceSize: Qt.size(2560, 1600)
                    fillMode: Image.Stretch
                }
            }

            Rectangle {
                x: root.options.bounds.x - overlay.output.geometry.x
                y: root.options.bounds.y - overlay.output.geometry.y
                width: root.options.bounds.width
                height: root.options.bounds.height
                color: "white"
                opacity: root.flashOpacity
            }
        }
    }

    NumberAnimation {
        id: flash
        target: root
        property: "flashOpacity"
        from: 0.10
        to: 0
        duration: 180
        easing.type: Easing.OutQuad
    }

    PropertyAnimation {
        id: flight
        target: root
        property: "frame"
        easing.type: Easing.OutCubic
        // Only a flight that ran its full course lands; finish() stops it without a signal.
        onFinished: landed.call()
    }

    Timer {
        id: deadline
        interval: 6000
        running: true
        onTriggered: root.finish()
    }

    // Anything that moves the screens or the user's view makes the drawn positions wrong.
    Connections {
        target: Workspace
        function onScreensChanged() {
            root.finish();
        }
        function onVirtualScreenGeometryChanged() {
            root.finish();
        }
        function onCurrentDesktopChanged() {
            root.finish();
        }
        function onCurrentActivityChanged() {
            root.finish();
        }
    }

    // Once a destination is chosen, the flight aims at a place that must stay where it is.
    Connections {
        target: root.target
        function onClientGeometryChanged() {
            root.finish();
        }
        function onClosed() {
            root.finish();
        }
        function onMinimizedChanged() {
            root.finish();
        }
    }

    DBusCall {
        id: next
        service: root.bus
        path: "/com/quorvel/Ostrel/Feedback"
        dbusInterface: "com.quorvel.Ostrel.Feedback"
        method: "Next"
        onFinished: function (returnValue) {
            if (root.closing)
                return;
            try {
                root.handleCommand(returnValue[0]);
            } catch (error) {
                root.finish();
            }
        }
        onFailed: root.finish()
    }

    DBusCall {
        id: ready
        service: root.bus
        path: "/com/quorvel/Ostrel/Feedback"
        dbusInterface: "com.quorvel.Ostrel.Feedback"
        method: "Event"
        arguments: [JSON.stringify({event: "ready", animate: root.options.animate})]
        onFailed: root.finish()
    }

    DBusCall {
        id: landed
        service: root.bus
        path: "/com/quorvel/Ostrel/Feedback"
        dbusInterface: "com.quorvel.Ostrel.Feedback"
        method: "Event"
        arguments: ['{"event":"landed"}']
        onFailed: root.finish()
    }

    // The scene unloads itself even when ostrel is gone, so a hidden scene never keeps
    // holding the snapshot.
    DBusCall {
        id: done
        service: root.bus
        path: "/com/quorvel/Ostrel/Feedback"
        dbusInterface: "com.quorvel.Ostrel.Feedback"
        method: "Event"
        arguments: ['{"event":"done"}']
        onFinished: unload.call()
        onFailed: unload.call()
    }

    DBusCall {
        id: unload
        service: "org.kde.KWin"
        path: "/Scripting"
        dbusInterface: "org.kde.kwin.Scripting"
        method: "unloadScript"
        arguments: [root.scriptName]
    }
}
