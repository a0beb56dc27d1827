#pragma once

#include <QDialog>
#include <QStringList>

class QListWidget;

// "POS List": the treatment-position codes HWN sent, in order, with a button
// that copies them to the clipboard (one code per line) for the "pos-to-poi"
// settings. Run with exec(): modal for the operator, while the nested event
// loop keeps ticks, sockets and HTTP completions going.
class CPosListDialog final : public QDialog
{
    Q_OBJECT

public:
    explicit CPosListDialog(QStringList codes, QWidget* parent = nullptr);

    // Every code followed by "\n", in order: n codes give n line feeds, none
    // gives the empty text.
    static QString ClipboardText(const QStringList& codes);

    void CopyToClipboard();

private:
    QStringList m_codes;
    QListWidget* m_list = nullptr;
};
