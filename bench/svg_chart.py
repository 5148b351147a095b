"""A chart of one benchmark run as a plain SVG file, with no package
beyond Python's own: panels of horizontal bars, one bar per figure, so
that the comparison of the paths shows at a glance.

    write_svg(path, title, panels)
    panels: [(panel title, unit, [(label, value or None, note), ...],
              reference line value or None)]

A value of None draws no bar ("-"); the note is printed after the value
(e.g. the range over rounds)."""
from xml.sax.saxutils import escape

WIDTH = 1000
LABEL_W = 230
BAR_W = 440
ROW_H = 20
PANEL_GAP = 34
COLORS = ("#3b6ea5", "#d08c2c", "#4f9a5b", "#a64d79", "#7a7a7a", "#c0504d")


def _color_for(label, seen):
    """The same path keeps its colour in every panel (first word of the
    label)."""
    key = label.split()[0] if label.split() else label
    if key not in seen:
        seen[key] = COLORS[len(seen) % len(COLORS)]
    return seen[key]


def write_svg(path, title, panels):
    seen = {}
    height = 40 + sum(PANEL_GAP + ROW_H * max(1, len(rows)) for _, _, rows, _ in panels) + 10
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
           'font-family="sans-serif" font-size="12">' % (WIDTH, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="10" y="22" font-size="15" font-weight="bold">%s</text>' % escape(title)]
    y = 40
    for ptitle, unit, rows, ref in panels:
        y += PANEL_GAP - 8
        out.append('<text x="10" y="%d" font-weight="bold">%s</text>' % (y - 6, escape(ptitle)))
        vals = [v for _, v, _ in rows if isinstance(v, (int, float))]
        top = max(vals + ([ref] if ref else []) + [1e-9])
        for i, (label, v, note) in enumerate(rows):
            ry = y + i * ROW_H
            out.append('<text x="%d" y="%d" text-anchor="end">%s</text>'
                       % (LABEL_W - 8, ry + 14, escape(label)))
            if isinstance(v, (int, float)):
                w = max(1.0, BAR_W * v / top)
                out.append('<rect x="%d" y="%d" width="%.1f" height="%d" fill="%s"/>'
                           % (LABEL_W, ry + 3, w, ROW_H - 6, _color_for(label, seen)))
                text = ("%.2f" % v if v < 10 else "%.0f" % v) + (" " + unit if unit else "")
            else:
                w, text = 0, "-"
            if note:
                text += "  " + note
            out.append('<text x="%.1f" y="%d">%s</text>' % (LABEL_W + w + 6, ry + 14, escape(text)))
        if ref:
            rx = LABEL_W + BAR_W * ref / top
            out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#444" '
                       'stroke-dasharray="4,3"/>' % (rx, y, rx, y + ROW_H * len(rows)))
        y += ROW_H * max(1, len(rows))
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")
