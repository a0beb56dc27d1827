#include "shell/PosListDialog.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace
{
const char* const kTitle = "POS List";
const char* const kCopyText = "클립보드에 저장";
const char* const kCancelText = "취소";
constexpr QSize kInitialSize{400, 280};
}

CPosListDialog::CPosListDialog(QStringList codes, QWidget* parent)
    : QDialog(parent)
    , m_codes(std::move(codes))
{
    setWindowTitle(QString::fromLatin1(kTitle));
    auto* layout = new QVBoxLayout(this);
    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("posList"));
    m_list->addItems(m_codes);
    layout->addWidget(m_list);

    auto* buttons = new QHBoxLayout();
    auto* copy = new QPushButton(QString::fromUtf8(kCopyText), this);
    copy->setObjectName(QStringLiteral("copyButton"));
    copy->setAutoDefault(false);
    auto* cancel = new QPushButton(QString::fromUtf8(kCancelText), this);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    // Enter closes the dialog, as Esc and the close box do; copying needs the button.
    cancel->setDefault(true);
    buttons->addWidget(copy);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);

    connect(copy, &QPushButton::clicked, this, &CPosListDialog::CopyToClipboard);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    resize(kInitialSize);
}

QString CPosListDialog::ClipboardText(const QStringList& codes)
{
    QString text;
    for (const QString& code : codes)
        text += code + u'\n';
    return text;
}

void CPosListDialog::CopyToClipboard()
{
    // Built from the codes received, not read back from the list; the dialog stays open.
    QGuiApplication::clipboard()->setText(ClipboardText(m_codes), QClipboard::Clipboard);
}
