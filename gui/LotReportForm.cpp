#include "gui/LotReportForm.h"

#include "app/RecordsForwarder.h"
#include "app/UpdateReport.h"
#include "paths/Utf8Paths.h"

#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <fstream>

namespace {

QString Text(const std::string& utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<int>(utf8.size()));
}

// The combo box's text for a lot: records made outside a station have none.
const char* const kNoLot = "(ロットなし)";

} // namespace

TLotReportForm::TLotReportForm(const std::string& recordSource, const std::string& lot,
                               QWidget* parent)
    : QDialog(parent), input_(ReadReportRecords(recordSource, {})) {
    setObjectName("LotReportForm");
    setWindowTitle(QStringLiteral("記録"));
    resize(520, 540);
    auto* layout = new QVBoxLayout(this);
    auto* lotBar = new QHBoxLayout;
    auto* lotLabel = new QLabel(QStringLiteral("ロット:"), this);
    lotBar->addWidget(lotLabel);
    LotCombo = new QComboBox(this);
    LotCombo->setObjectName("LotCombo");
    lotLabel->setBuddy(LotCombo);
    for (const auto& name : LotsOf(input_.records))
        LotCombo->addItem(name.empty() ? Text(kNoLot) : Text(name), Text(name));
    if (const int index = LotCombo->findData(Text(lot)); index >= 0)
        LotCombo->setCurrentIndex(index);
    lotBar->addWidget(LotCombo, 1);
    layout->addLayout(lotBar);

    FiguresTable = new QTableWidget(0, 2, this);
    FiguresTable->setObjectName("FiguresTable");
    FiguresTable->setHorizontalHeaderLabels({QStringLiteral("項目"), QStringLiteral("値")});
    FiguresTable->verticalHeader()->hide();
    FiguresTable->horizontalHeader()->setStretchLastSection(true);
    FiguresTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    layout->addWidget(FiguresTable, 1);

    SourceLabel = new QLabel(this);
    SourceLabel->setObjectName("SourceLabel");
    SourceLabel->setWordWrap(true);
    std::string source = "記録: " + recordSource + " (" + std::to_string(input_.files.size()) +
                         " ファイル, " + std::to_string(input_.records.size()) + " 件";
    if (input_.unreadable > 0)
        source += ", 読めない行 " + std::to_string(input_.unreadable);
    source += ")";
    if (const std::string waiting = NotYetForwardedNote(recordSource, HostName()); !waiting.empty())
        source += "\n" + waiting;
    SourceLabel->setText(Text(source));
    layout->addWidget(SourceLabel);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    SaveCsvButton = new QPushButton(QStringLiteral("CSVに保存..."), this);
    SaveCsvButton->setObjectName("SaveCsvButton");
    auto* closeButton = new QPushButton(QStringLiteral("閉じる"), this);
    closeButton->setObjectName("CloseButton");
    buttons->addWidget(SaveCsvButton);
    buttons->addWidget(closeButton);
    layout->addLayout(buttons);

    connect(LotCombo, &QComboBox::currentIndexChanged, this, [this] { ShowLot(); });
    connect(SaveCsvButton, &QPushButton::clicked, this, [this] { AskAndSaveCsv(); });
    connect(closeButton, &QPushButton::clicked, this, &QDialog::accept);
    ShowLot();
}

std::string TLotReportForm::ChosenLot() const {
    return LotCombo->currentData().toString().toStdString();
}

std::vector<ReportRecord> TLotReportForm::ChosenRecords() const {
    const std::string lot = ChosenLot();
    std::vector<ReportRecord> records;
    std::copy_if(input_.records.begin(), input_.records.end(), std::back_inserter(records),
                 [&](const ReportRecord& record) { return record.lot == lot; });
    return records;
}

void TLotReportForm::ShowLot() {
    FiguresTable->setRowCount(0);
    SaveCsvButton->setEnabled(LotCombo->count() > 0);
    if (LotCombo->count() == 0)
        return;
    const std::vector<ReportRecord> records = ChosenRecords();
    const auto lots = LotReport(records);
    if (lots.empty())
        return;
    const auto rows = LotFigureRows(lots.front());
    FiguresTable->setRowCount(static_cast<int>(rows.size()));
    for (size_t i = 0; i < rows.size(); ++i) {
        FiguresTable->setItem(static_cast<int>(i), 0, new QTableWidgetItem(Text(rows[i].first)));
        FiguresTable->setItem(static_cast<int>(i), 1, new QTableWidgetItem(Text(rows[i].second)));
    }
    FiguresTable->resizeColumnToContents(0);
}

bool TLotReportForm::SaveCsv(const std::string& path, std::string& error) const {
    const std::vector<ReportRecord> records = ChosenRecords();
    std::ofstream out(PathFromUtf8(path), std::ios::binary | std::ios::trunc);
    // The byte-order mark tells Excel the file is UTF-8.
    out << "\xEF\xBB\xBF" << RecordsCsv(records);
    out.close();
    if (!out) {
        error = "書き込めません: " + path;
        return false;
    }
    return true;
}

void TLotReportForm::AskAndSaveCsv() {
    // A file name from the lot, without what a file name may not hold.
    QString name = LotCombo->currentData().toString();
    for (QChar& c : name)
        if (QStringLiteral("\\/:*?\"<>|").contains(c))
            c = QLatin1Char('_');
    const QString path = QFileDialog::getSaveFileName(
        this, QStringLiteral("CSVに保存"),
        (name.isEmpty() ? QStringLiteral("records") : name) + QStringLiteral(".csv"),
        QStringLiteral("CSV (*.csv)"));
    if (path.isEmpty())
        return;
    std::string error;
    if (!SaveCsv(path.toStdString(), error))
        QMessageBox::warning(this, windowTitle(), Text(error));
}
