#pragma once

#include <string>
#include <vector>

#include <QDialog>

#include "core/JournalRecord.h"

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QTableWidget;

// "메시지 기록": searches the message journal by correlation id, patient or
// API within a time range, lists the matching records, and shows the whole
// chain of the record selected with the time each hop took. It reads the file
// through a connection of its own, so the agent goes on writing meanwhile.
class CHistoryDialog final : public QDialog
{
    Q_OBJECT

public:
    // `journalPath` is the agent's journal file; `note` says why there is none
    // to read (the journal is turned off), "" otherwise.
    CHistoryDialog(std::string journalPath, QString note, QWidget* parent = nullptr);

    // Runs the search the fields describe; the newest kMaxRows matches.
    void Search();
    // Shows the chain of the row-th record of the list.
    void ShowChain(int row);

    static constexpr int kMaxRows = 500;

    QComboBox* searchKind = nullptr; // correlation id, patient, API
    QLineEdit* searchText = nullptr;
    QCheckBox* useRange = nullptr;
    QDateTimeEdit* since = nullptr;
    QDateTimeEdit* until = nullptr;
    QTableWidget* table = nullptr;
    QPlainTextEdit* chain = nullptr;
    QLabel* status = nullptr;

private:
    std::string m_path;
    std::vector<JournalRecord> m_records;
};
