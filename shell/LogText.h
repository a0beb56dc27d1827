#pragma once

#include <QString>
#include <QStringView>

// How a log line reads in the window's lists.

// The most characters a list row shows of one message text; the rest is a
// double-click away. A row is laid out whole at every repaint, so a message of
// tens of kilobytes must not be drawn whole.
inline constexpr qsizetype kMaxShownLogChars = 2000;

// The text as one row shows it: a message logged over several lines (a JSON
// text written with line breaks and tab indentation) compacted onto one line.
// Outside JSON strings every run of white space that holds a line break or a
// tab becomes one blank, or nothing right after "{" or "[", right before "}",
// "]" or the end, and after a blank; runs of plain blanks stay as they are.
// The contents of strings are left alone (a raw line break, which no JSON
// string can hold, ends one). A text longer than kMaxShownLogChars is cut
// there and ends with " …". A text that needs no change comes back shared,
// not copied.
QString CompactLogText(const QString& text);

// Whether a line is the MQTT library's own account of a packet it sent or
// received ("log : Client <id> sending PINGREQ", "… received PUBACK (…)"),
// which the window can hide.
bool IsLibraryChatter(QStringView text);

// The text as the detail popup shows it: from the first "{" or "[" on, the
// JSON is laid out one member or element a line, indented by two blanks a
// level, with " : " after each name (the agent's own style); the contents of
// strings, and everything before the JSON, stay exactly as logged. A text
// whose brackets do not balance (a message cut for the log, text that is not
// JSON) comes back as it is.
QString IndentLogText(const QString& text);
