#pragma once

#include "app/LotReport.h"

#include <QDialog>

#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QPushButton;
class QTableWidget;

// A lot's report from the records (a records file, or a folder of several stations'
// files): its figures as the console's report gives them, and the lot's records saved as
// CSV for Excel (UTF-8 with a byte-order mark, as a Japanese Excel opens it).
class TLotReportForm : public QDialog {
    Q_OBJECT
public:
    // recordSource: a records file or folder; lot: the lot shown first (any lot of the
    // records can be chosen).
    TLotReportForm(const std::string& recordSource, const std::string& lot,
                   QWidget* parent = nullptr);

    // Writes the chosen lot's records to path; false with the reason.
    bool SaveCsv(const std::string& path, std::string& error) const;
    std::string ChosenLot() const;

    QComboBox* LotCombo = nullptr;
    QTableWidget* FiguresTable = nullptr;
    QLabel* SourceLabel = nullptr;
    QPushButton* SaveCsvButton = nullptr;

private:
    std::vector<ReportRecord> ChosenRecords() const;
    void ShowLot();
    void AskAndSaveCsv();

    ReportInput input_;
};
