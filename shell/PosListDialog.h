#pragma once

#include <vector>

#include <QDialog>
#include <QList>
#include <QString>

class QLabel;
class QTableWidget;

// One row of the "POS List": a position HWN knows and what the "pos-to-poi"
// settings make of it for the robot.
struct PosListRow
{
    QString code;
    QString name;
    QString point;  // the robot's point of interest; "" when unmapped
    bool mapped = false;
};

// "POS List": HWN's treatment positions in HWN's order, each with its code,
// its name and the robot point it maps to (or "unmapped"). The copy button
// puts ready-to-paste `posNN=<code>;` lines on the clipboard for the unmapped
// codes, numbered with the free (empty) pos-to-poi slots, and says in the
// dialog what it copied. Run with exec(): modal for the operator, while the
// nested event loop keeps ticks, sockets and HTTP completions going.
class CPosListDialog final : public QDialog
{
    Q_OBJECT

public:
    // `freeSlots`: the numbers of the empty pos-to-poi slots, ascending.
    CPosListDialog(QList<PosListRow> rows, std::vector<int> freeSlots, QWidget* parent = nullptr);

    // What the copy button copies: one "posNN=<code>;" line (with its line
    // feed) for each unmapped code, once each and in the list's order, with
    // the free slots in order. `slotsUsed` gets the keys used; `leftOut` the
    // codes for which no free slot was left; `unfit` the codes no such line
    // can map (a ";", a control character or a line break, a blank first),
    // which get no line.
    static QString ClipboardText(const QList<PosListRow>& rows, const std::vector<int>& freeSlots,
                                 QStringList* slotsUsed = nullptr, QStringList* leftOut = nullptr,
                                 QStringList* unfit = nullptr);

    void CopyToClipboard();
    // The short confirmation the last copy left in the dialog ("" before any).
    QString Confirmation() const;

private:
    QList<PosListRow> m_rows;
    std::vector<int> m_freeSlots;
    QTableWidget* m_table = nullptr;
    QLabel* m_confirmation = nullptr;
};
