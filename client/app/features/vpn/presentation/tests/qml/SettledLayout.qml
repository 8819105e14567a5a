import QtQml

// Whether the home page's animated areas have come to rest, for a test that
// measures the layout: every area that grows into place (an item named
// "home.statusLayoutAnimator.desktop") stands at the height of what it
// shows, nothing inside it is half faded, and the whole geometry read twice
// in a row is the same. A loaded machine may take far longer than the
// transitions' own time, so a test waits for this rather than a fixed time:
//     tryVerify(() => settle.settled(host), 10000, "the layout settles")
QtObject {
    property string lastGeometry: ""

    function descendants(item, out) {
        out.push(item);
        const children = item.children || [];
        for (let i = 0; i < children.length; ++i)
            descendants(children[i], out);
        return out;
    }

    // The height the area is heading for: the bottom of its shown content.
    function targetHeight(area) {
        let bottom = 0;
        for (let i = 0; i < area.children.length; ++i) {
            const child = area.children[i];
            if (child.visible && child.opacity > 0)
                bottom = Math.max(bottom, child.y + child.height);
        }
        return bottom;
    }

    function settled(root) {
        const items = descendants(root, []);
        let geometry = "";
        for (const item of items) {
            if (item.objectName === "home.statusLayoutAnimator.desktop") {
                if (Math.abs(item.height - targetHeight(item)) > 0.5)
                    return unsettled();
                for (let i = 0; i < item.children.length; ++i) {
                    const opacity = item.children[i].opacity;
                    if (opacity > 0 && opacity < 1)
                        return unsettled();
                }
            }
            if (!item.visible || item.width === undefined)
                continue;
            const at = item.mapToItem(root, 0, 0);
            geometry += [at.x, at.y, item.width, item.height, item.opacity].join(",") + ";";
        }
        const same = geometry === lastGeometry;
        lastGeometry = geometry;
        return same;
    }

    function unsettled() {
        lastGeometry = "";
        return false;
    }
}
