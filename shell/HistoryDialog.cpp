/*
 * Builds a dialog that queries the agent's message journal and shows the results in two panes: a
 * table of matching records on top and, below, the hop chain of the selected row. Search turns the
 * combo box choice, the search text and the optional date range into one CJournalStore::Filter,
 * opens the journal anew for each query and keeps the rows in m_records, whose indices match table
 * rows. ShowChain runs on the table's current-cell signal and reads m_records by that row, then
 * opens the journal again for the trace. It therefore only has something to show after Search has
 * filled m_records.
 */
#include "shell/HistoryDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeEdit>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QVBoxLayout>

#include "core/JournalStore.h"
#include "core/JournalText.h"

namespace
{
const char* const kTitle = "메시지 기록";
const char* const kSearchKinds[] = {"상관 ID (correlation id)", "환자 ID (patId)", "API / topic"};
const char* const kSearchPlaceholder = "비우면 모든 기록";
const char* const kRangeText = "기간";
const char* const kSearchText = "검색";
const char* const kCloseText = "닫기";
const char* const kColumns[] = {"time", "link", "dir", "kind", "topic / api", "correlation id", "trace", "result"};
constexpr QSize kInitialSize{1000, 640};
// The since field starts this far back, 86400 s or one day, but the range only applies once the
// check box is ticked.
constexpr qint64 kDefaultRangeSeconds = 24 * 3600;

// Values follow the order of kSearchKinds, because Search switches on the combo box's current
// index.
enum SearchKind
{
    kByCorrelationId = 0,
    kByPatient = 1,
    kByApi = 2,
};

QString Text(const std::string& text)
{
    return QString::fromStdString(text);
}
}

CHistoryDialog::CHistoryDialog(std::string journalPath, QString note, QWidget* parent)
    : QDialog(parent)
    , m_path(std::move(journalPath))
{
    setWindowTitle(QString::fromUtf8(kTitle));
    auto* layout = new QVBoxLayout(this);

    auto* search = new QHBoxLayout();
    searchKind = new QComboBox(this);
    searchKind->setObjectName(QStringLiteral("searchKind"));
    for (const char* kind : kSearchKinds)
        searchKind->addItem(QString::fromUtf8(kind));
    searchText = new QLineEdit(this);
    searchText->setObjectName(QStringLiteral("searchText"));
    searchText->setPlaceholderText(QString::fromUtf8(kSearchPlaceholder));
    useRange = new QCheckBox(QString::fromUtf8(kRangeText), this);
    useRange->setObjectName(QStringLiteral("useRange"));
    const QDateTime now = QDateTime::currentDateTime();
    since = new QDateTimeEdit(now.addSecs(-kDefaultRangeSeconds), this);
    // Until starts an hour past the opening time, so records written while the dialog stays open
    // still fall inside a ticked range.
    until = new QDateTimeEdit(now.addSecs(3600), this);
    for (QDateTimeEdit* edit : {since, until})
    {
        edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        edit->setCalendarPopup(true);
        // Both edits start disabled, and the two connections below enable them together with the
        // check box, just as Search reads them only when it is ticked.
        edit->setEnabled(false);
    }
    connect(useRange, &QCheckBox::toggled, since, &QWidget::setEnabled);
    connect(useRange, &QCheckBox::toggled, until, &QWidget::setEnabled);
    auto* searchButton = new QPushButton(QString::fromUtf8(kSearchText), this);
    searchButton->setObjectName(QStringLiteral("searchButton"));
    // The search button is the default, so Enter runs a search; the close button is kept from
    // becoming the auto default.
    searchButton->setDefault(true);
    search->addWidget(searchKind);
    search->addWidget(searchText, 1);
    search->addWidget(useRange);
    search->addWidget(since);
    search->addWidget(new QLabel(QStringLiteral("~"), this));
    search->addWidget(until);
    search->addWidget(searchButton);
    layout->addLayout(search);

    auto* splitter = new QSplitter(Qt::Vertical, this);
    // The column count comes from kColumns, which must stay in step with the eight cells Search
    // writes for each row.
    table = new QTableWidget(0, static_cast<int>(std::size(kColumns)), splitter);
    table->setObjectName(QStringLiteral("records"));
    QStringList headings;
    for (const char* column : kColumns)
        headings << QString::fromLatin1(column);
    table->setHorizontalHeaderLabels(headings);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->setVisible(false);
    table->horizontalHeader()->setStretchLastSection(true);
    chain = new QPlainTextEdit(splitter);
    chain->setObjectName(QStringLiteral("chain"));
    chain->setReadOnly(true);
    chain->setLineWrapMode(QPlainTextEdit::NoWrap);
    chain->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 2);
    layout->addWidget(splitter, 1);

    auto* bottom = new QHBoxLayout();
    status = new QLabel(note, this);
    status->setObjectName(QStringLiteral("status"));
    auto* close = new QPushButton(QString::fromUtf8(kCloseText), this);
    close->setAutoDefault(false);
    bottom->addWidget(status, 1);
    bottom->addWidget(close);
    layout->addLayout(bottom);

    connect(searchButton, &QPushButton::clicked, this, &CHistoryDialog::Search);
    connect(searchText, &QLineEdit::returnPressed, this, &CHistoryDialog::Search);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    // Only the new row is passed on; ShowChain itself ignores rows outside m_records.
    connect(table, &QTableWidget::currentCellChanged, this, [this](int row) { ShowChain(row); });
    resize(kInitialSize);
}

void CHistoryDialog::Search()
{
    CJournalStore::Filter filter;
    // Only the field for the chosen kind is set; any index past the first two goes to api.
    const std::string text = searchText->text().trimmed().toStdString();
    switch (searchKind->currentIndex())
    {
    case kByCorrelationId:
        filter.correlationId = text;
        break;
    case kByPatient:
        filter.patientId = text;
        break;
    default:
        filter.api = text;
        break;
    }
    if (useRange->isChecked())
    {
        filter.sinceUs = since->dateTime().toMSecsSinceEpoch() * 1000;
        // The edits hold milliseconds and the filter wants microseconds, so both are multiplied by
        // 1000, and until also gets 999999 added so its whole second counts. For example,
        // 12:00:00.000 gives a bound of 12:00:00.999999.
        filter.untilUs = until->dateTime().toMSecsSinceEpoch() * 1000 + 999999;
    }
    // A result that reaches this limit is marked as the newest records in the status line.
    filter.limit = kMaxRows;

    // The table, chain and records are cleared before the query, so a failed query leaves an empty
    // list with the error in the status label.
    table->setRowCount(0);
    chain->clear();
    m_records.clear();
    CJournalStore store;
    std::string error;
    // A store is opened for each search; if opening fails, Query is skipped, and either call
    // leaves its reason in error.
    if (!store.OpenForReading(m_path, error) || !store.Query(filter, m_records, error))
    {
        status->setText(Text(error));
        return;
    }
    // A row number equals the index into m_records, which ShowChain relies on.
    table->setRowCount(static_cast<int>(m_records.size()));
    for (int row = 0; row < static_cast<int>(m_records.size()); ++row)
    {
        const JournalRecord& record = m_records[static_cast<std::size_t>(row)];
        const std::string cells[] = {
            JournalTimeText(record), record.link,    record.direction, record.kind, record.name,
            record.correlationId,    record.traceId, record.result};
        for (int column = 0; column < static_cast<int>(std::size(cells)); ++column)
            table->setItem(row, column, new QTableWidgetItem(Text(cells[column])));
    }
    table->resizeColumnsToContents();
    // With kMaxRows at 500, 500 matches give "500 records (newest)", while 499 give "499 records".
    status->setText(
        QStringLiteral("%1 records%2")
            .arg(m_records.size())
            .arg(m_records.size() >= static_cast<std::size_t>(kMaxRows) ? QStringLiteral(" (newest)") : QString()));
}

void CHistoryDialog::ShowChain(int row)
{
    chain->clear();
    // A negative row means nothing is selected, and rows past m_records have no record to show;
    // both just leave the pane empty.
    if (row < 0 || row >= static_cast<int>(m_records.size()))
        return;
    const JournalRecord& selected = m_records[static_cast<std::size_t>(row)];
    std::string text;
    // A record without a trace id shows only its own lines. With one, the whole chain is read from
    // the journal again, or the error text takes its place.
    if (!selected.traceId.empty())
    {
        CJournalStore store;
        std::string error;
        std::vector<JournalRecord> records;
        if (store.OpenForReading(m_path, error) && store.Trace(selected.traceId, records, error))
            text = FormatJournalTrace(records);
        else
            text = error + "\n";
    }
    // The selected record's own line and payload always follow, after a blank line.
    text += "\n" + JournalTimeText(selected) + " " + selected.link + " " + selected.direction + " " + selected.kind +
            " " + selected.name + "\n" + selected.payload + "\n";
    chain->setPlainText(Text(text));
}
