#include "dialogs/SULServerFrm.h"

#include "dialogs/ConnectionTest.h"
#include "dialogs/DatabaseDriverChoice.h"
#include "dialogs/DialogSupport.h"
#include "dialogs/MessageBox.h"
#include "support/EncryptHelper.h"
#include "support/Errors.h"
#include "support/IniHelper.h"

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

const QString Section = QStringLiteral("sybase");

} // namespace

TFrmSULServer::TFrmSULServer(const QString &configDir, QWidget *parent) : QDialog(parent), m_configDir(configDir)
{
    PrepareWindow(this, QStringLiteral("设置SULCMIS数据库连接"), QSize(413, 243), TitleButtons::CloseOnly, false);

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
    addRow(QStringLiteral("数据库类型 :"), driver->cbDriver, driver->cbDriver);
    QLabel *lblDataSource = addRow(QStringLiteral("数据源(&Data Source) :"), driver->dataSourceField(), edDataSource);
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
    setTabOrder(btnCencel, driver->cbDriver);
    setTabOrder(driver->cbDriver, driver->btnBrowse);
    setTabOrder(driver->btnBrowse, btnTest);

    connect(btnSave, &QPushButton::clicked, this, &TFrmSULServer::btnSaveClick);
    connect(btnCencel, &QPushButton::clicked, this, &TFrmSULServer::btnCencelClick);
    connect(btnTest, &QPushButton::clicked, this, &TFrmSULServer::btnTestClick);
}

void TFrmSULServer::showEvent(QShowEvent *event)
{
    if (!event->spontaneous()) {
        CenterOnScreen(this);
        FormShow();
    }
    QDialog::showEvent(event);
}

void TFrmSULServer::FormShow()
{
    Dir = ConfigFilePath(m_configDir);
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

void TFrmSULServer::btnSaveClick()
{
    if (RefuseUnscramblable(this, {{QStringLiteral("数据源(Data Source)"), edDataSource},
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
    try {
        // One write: a run starting meanwhile reads the old section or the new one, never half of each.
        IniFile ini(m_configDir);
        QList<IniFile::Entry> entries = {{Section, QStringLiteral("DataSource"), EncDataSource},
                                         {Section, QStringLiteral("Database"), EncDatabase},
                                         {Section, QStringLiteral("UserID"), EncUserID},
                                         {Section, QStringLiteral("Password"), EncPassword}};
        const QString driverValue = driver->value();
        if (DatabaseDriverChoice::shouldWrite(driverValue, ini.hasKey(Section, QStringLiteral("Driver"))))
            entries.append({Section, QStringLiteral("Driver"), driverValue});
        ini.writeStrings(entries);
    } catch (const DuelarkError &e) {
        MessageBox::showError(this, e.text());
        return;
    }
    MessageBox::showNotice(this, QStringLiteral("保存成功！"));
    accept();
}

void TFrmSULServer::btnCencelClick()
{
    reject();
}

void TFrmSULServer::btnTestClick()
{
    driver->startTest(connectionTest, edDatabase->text(), edUserID->text(), edPassword->text());
}
