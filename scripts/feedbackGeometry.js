// The flight's destination: the one window of the process with this exact caption,
// and the command's frame (fractions of its client area) in logical pixels.
function destination(windows, pid, title, relative) {
    const found = Array.prototype.filter.call(windows, function (w) {
        return w.pid === pid && w.caption === title;
    });
    if (found.length !== 1) throw new Error("Capture destination is ambiguous or missing");
    const win = found[0];
    if (win.minimized) throw new Error("Capture destination is hidden");
    const x = relative.x, y = relative.y, w = relative.width, h = relative.height;
    // Text is not finite; 1.01 eases rounding.
    if (![x, y, w, h].every(Number.isFinite) || x < 0 || y < 0 || w <= 0 || h <= 0 ||
        x + w > 1.01 || y + h > 1.01) {
        throw new Error("Invalid capture destination");
    }
    const box = win.clientGeometry;
    return {
        window: win,
        frame: {x: box.x + x * box.width, y: box.y + y * box.height,
                width: w * box.width, height: h * box.height}
    };
}
