#include "dialogs/MSSQLServerFrm.h"

#include "dialogs/ConnectionTest.h"
#include "dialogs/DatabaseDriverChoice.h"
#include "dialogs/DialogSupport.h"
#include "dialogs/MessageBox.h"
#include "support/EncryptHelper.h"
#include "support/Errors.h"
#include "support/IniHelper.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QToolButton>
#include <QVBoxLayout>

namespace
{

const QString Section = QStringLiteral("mssql");
const QString MainSection = QStringLiteral("Main");

} // namespace

TFrmMSSQLServer::TFrmMSSQLServer(const QString &configDir, QWidget *parent) : QDialog(parent), m_configDir(configDir)
{
    PrepareWindow(this, QStringLiteral("设置MSSQL数据库连接"), QSize(426, 273), TitleButtons::CloseOnly, false);

    chkSaveHistory = new QCheckBox(QStringLiteral("保存发送结果（要配置MSSQL数据库）"), this);
    edDataSource = new QLineEdit(this);
    edDatabase = new QLineEdit(this);
    edUserID = new QLineEdit(this);
    edPassword = new QLineEdit(this);
    MaskPassword(edPassword);
    btnSave = new QPushButton(QStringLiteral("保存"), this);
    btnSave->setDefault(true);
    btnCencel = new QPushButton(QStringLiteral("取消"), this);
    driver = new DatabaseDriverChoice(this, edDataSource, Section, configDir);
    btnTest = new QPushButton(QStringLiteral("测试连接"), this);
    btnTest->setAutoDefault(false);
    pbTest = new QProgressBar(this);
    pbTest->setFixedWidth(60);
    connectionTest = new ConnectionTestRunner(this, btnTest, pbTest);

    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(8);
    int row = 0;
    const auto addRow = [&](const QString &caption, QWidget *control, QWidget *buddy) {
        auto *label = new QLabel(caption, this);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        label->setBuddy(buddy);
        grid->addWidget(label, row, 0);
        grid->addWidget(control, row, 1);
        ++row;
        return label;
    };
    addRow(QStringLiteral("是否保存发送结果:"), chkSaveHistory, chkSaveHistory);
    addRow(QStringLiteral("数据库类型 :"), driver->cbDriver, driver->cbDriver);
    QLabel *lblDataSource = addRow(QStringLiteral("服务器IP(&Server IP) :"), driver->dataSourceField(), edDataSource);
    QLabel *lblDatabase = addRow(QStringLiteral("数据库(&Database) :"), edDatabase, edDatabase);
    QLabel *lblUserID = addRow(QStringLiteral("用户名(&User ID) :"), edUserID, edUserID);
    QLabel *lblPassword = addRow(QStringLiteral("密   码(&Password) :"), edPassword, edPassword);
    driver->setServerFields(lblDataSource, lblDataSource->text(),
                            {lblDatabase, edDatabase, lblUserID, edUserID, lblPassword, edPassword});

    LayOutTestedWindow(this, grid, QMargins(16, 14, 16, 12), btnTest, pbTest, btnSave, btnCencel);

    setTabOrder(edDataSource, edDatabase);
    setTabOrder(edDatabase, edUserID);
    setTabOrder(edUserID, edPassword);
    setTabOrder(edPassword, btnSave);
    setTabOrder(btnSave, btnCencel);
    setTabOrder(btnCencel, chkSaveHistory);
    setTabOrder(chkSaveHistory, driver->cbDriver);
    setTabOrder(driver->cbDriver, driver->btnBrowse);
    setTabOrder(driver->btnBrowse, btnTest);

    connect(chkSaveHistory, &QCheckBox::toggled, this, &TFrmMSSQLServer::chkSaveHistoryClick);
    connect(btnSave, &QPushButton::clicked, this, &TFrmMSSQLServer::btnSaveClick);
    connect(btnCencel, &QPushButton::clicked, this, &TFrmMSSQLServer::btnCencelClick);
    connect(btnTest, &QPushButton::clicked, this, &TFrmMSSQLServer::btnTestClick);
}

void TFrmMSSQLServer::showEvent(QShowEvent *event)
{
    if (!event->spontaneous()) {
        CenterOnScreen(this);
        FormShow();
    }
    QDialog::showEvent(event);
}

void TFrmMSSQLServer::FormShow()
{
    // A change of the box runs its handler, as a click would.
    chkSaveHistory->setChecked(ReadConfigString(m_configDir, MainSection, QStringLiteral("SaveHistory"),
                                                QStringLiteral("True")) == QLatin1String("True"));
    StoredConnection stored;
    try {
        stored = ReadStoredConnection(m_configDir, Section);
    } catch (const DuelarkError &e) {
        MessageBox::showError(this, e.text());
        return;
    }
    EncDataSource = stored.encDataSource;
    EncUserID = stored.encUserID;
    EncPassword = stored.encPassword;
    EncDatabase = stored.encDatabase;
    DecDataSource = stored.dataSource;
    DecUserID = stored.userID;
    DecPassword = stored.password;
    DecDatabase = stored.database;
    ShowFromStart(edDataSource, DecDataSource);
    ShowFromStart(edUserID, DecUserID);
    ShowFromStart(edPassword, DecPassword);
    ShowFromStart(edDatabase, DecDatabase);
    driver->setStored(stored.driver);
}

void TFrmMSSQLServer::chkSaveHistoryClick(bool checked)
{
    const bool written = WriteConfigString(m_configDir, MainSection, QStringLiteral("SaveHistory"),
                                           checked ? QStringLiteral("True") : QStringLiteral("False"));
    // The run follows the box even when the file could not record it; the operator is told.
    emit saveHistoryChanged(checked);
    if (!written)
        MessageBox::showNotice(this, QStringLiteral("保存失败"));
}

void TFrmMSSQLServer::btnSaveClick()
{
    if (RefuseUnscramblable(this, {{QStringLiteral("服务器IP(Server IP)"), edDataSource},
                                   {QStringLiteral("数据库(Database)"), edDatabase},
                                   {QStringLiteral("用户名(User ID)"), edUserID},
                                   {QStringLiteral("密码(Password)"), edPassword}}))
        return;
    DecDataSource = edDataSource->text();
    DecDatabase = edDatabase->text();
    DecUserID = edUserID->text();
    DecPassword = edPassword->text();
    EncDataSource = EncryptPassword(DecDataSource, m_configDir);
    EncUserID = EncryptPassword(DecUserID, m_configDir);
    EncPassword = EncryptPassword(DecPassword, m_configDir);
    EncDatabase = EncryptPassword(DecDatabase, m_configDir);

    // One write: a run starting meanwhile reads the old section or the new one, never half of each.
    bool written = true;
    try {
        IniFile ini(m_configDir);
        QList<IniFile::Entry> entries = {{Section, QStringLiteral("DataSource"), EncDataSource},
                                         {Section, QStringLiteral("Database"), EncDatabase},
                                         {Section, QStringLiteral("UserID"), EncUserID},
                                         {Section, QStringLiteral("Password"), EncPassword}};
        const QString driverValue = driver->value();
        if (DatabaseDriverChoice::shouldWrite(driverValue, ini.hasKey(Section, QStringLiteral("Driver"))))
            entries.append({Section, QStringLiteral("Driver"), driverValue});
        ini.writeStrings(entries);
    } catch (const DuelarkError &) {
        written = false;
    }
    if (!written) {
        MessageBox::showNotice(this, QStringLiteral("保存失败"));
        return;
    }
    MessageBox::showNotice(this, QStringLiteral("保存成功！"));
    accept();
}

void TFrmMSSQLServer::btnCencelClick()
{
    reject();
}

void TFrmMSSQLServer::btnTestClick()
{
    driver->startTest(connectionTest, edDatabase->text(), edUserID->text(), edPassword->text());
}
