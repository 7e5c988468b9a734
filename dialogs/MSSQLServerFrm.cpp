/*
 * Edits the history database settings: a switch stored at Main/SaveHistory and a connection stored
 * in section "mssql". The connection fields, driver choice and connection test come from a shared
 * DatabaseSettingsForm, whose widgets are copied into this window's public members. At each
 * programmatic show, FormShow loads the switch and the stored connection. The switch is written
 * and signalled as soon as it changes, while the connection is written only through "保存". keep
 * copies each loaded or typed connection into the Enc and Dec working fields.
 */
#include "dialogs/MSSQLServerFrm.h"

#include "app/Settings.h"
#include "dialogs/DatabaseSettingsForm.h"
#include "dialogs/DialogSupport.h"
#include "dialogs/MessageBox.h"
#include "support/Errors.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QToolButton>

namespace
{

const QString Section = QStringLiteral("mssql");
const QString MainSection = QStringLiteral("Main");

} // namespace

TFrmMSSQLServer::TFrmMSSQLServer(const QString &configDir, QWidget *parent) : QDialog(parent), m_configDir(configDir)
{
    PrepareWindow(this, QStringLiteral("设置MSSQL数据库连接"), QSize(426, 273), TitleButtons::CloseOnly, false);

    chkSaveHistory = new QCheckBox(QStringLiteral("保存发送结果（要配置MSSQL数据库）"), this);
    // Receives this window's "mssql" section, so its load and save deal with that section only.
    m_form = new DatabaseSettingsForm(this, Section, configDir, QStringLiteral("服务器IP(&Server IP) :"));
    edDataSource = m_form->edDataSource;
    edDatabase = m_form->edDatabase;
    edUserID = m_form->edUserID;
    edPassword = m_form->edPassword;
    driver = m_form->driver;
    btnTest = m_form->btnTest;
    pbTest = m_form->pbTest;
    connectionTest = m_form->connectionTest;
    btnSave = new QPushButton(QStringLiteral("保存"), this);
    btnSave->setDefault(true);
    btnCencel = new QPushButton(QStringLiteral("取消"), this);

    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(8);
    auto *lblSaveHistory = new QLabel(QStringLiteral("是否保存发送结果:"), this);
    lblSaveHistory->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    lblSaveHistory->setBuddy(chkSaveHistory);
    grid->addWidget(lblSaveHistory, 0, 0);
    grid->addWidget(chkSaveHistory, 0, 1);
    int row = 1;
    // Row 0 holds the switch, so the form's rows begin at row 1.
    m_form->addRows(grid, row);

    LayOutTestedWindow(this, grid, QMargins(16, 14, 16, 12), btnTest, pbTest, btnSave, btnCencel);

    setTabOrder(edDataSource, edDatabase);
    setTabOrder(edDatabase, edUserID);
    setTabOrder(edUserID, edPassword);
    setTabOrder(edPassword, btnSave);
    setTabOrder(btnSave, btnCencel);
    // The switch sits on top but is reached only after the buttons, just before the driver and the
    // test.
    setTabOrder(btnCencel, chkSaveHistory);
    setTabOrder(chkSaveHistory, driver->cbDriver);
    setTabOrder(driver->cbDriver, driver->btnBrowse);
    setTabOrder(driver->btnBrowse, btnTest);

    connect(chkSaveHistory, &QCheckBox::toggled, this, &TFrmMSSQLServer::chkSaveHistoryClick);
    connect(btnSave, &QPushButton::clicked, this, &TFrmMSSQLServer::btnSaveClick);
    connect(btnCencel, &QPushButton::clicked, this, &TFrmMSSQLServer::btnCencelClick);
}

void TFrmMSSQLServer::showEvent(QShowEvent *event)
{
    if (!event->spontaneous()) {
        CenterOnScreen(this);
        FormShow();
    }
    QDialog::showEvent(event);
}

void TFrmMSSQLServer::keep(const StoredConnection &values)
{
    EncDataSource = values.encDataSource;
    EncUserID = values.encUserID;
    EncPassword = values.encPassword;
    EncDatabase = values.encDatabase;
    DecDataSource = values.dataSource;
    DecUserID = values.userID;
    DecPassword = values.password;
    DecDatabase = values.database;
}

void TFrmMSSQLServer::FormShow()
{
    const Settings settings(m_configDir);
    // A change of the box runs its handler, as a click would.
    chkSaveHistory->setChecked(settings.saveHistory().on);
    // When load yields nothing, the working copies keep whatever they held before.
    if (const std::optional<StoredConnection> stored = m_form->load(settings))
        keep(*stored);
}

void TFrmMSSQLServer::chkSaveHistoryClick(bool checked)
{
    // Stored as the text "True" or "False".
    const bool written = WriteConfigString(m_configDir, MainSection, QStringLiteral("SaveHistory"),
                                           checked ? QStringLiteral("True") : QStringLiteral("False"));
    // The run follows the box even when the file could not record it; the operator is told.
    emit saveHistoryChanged(checked);
    if (!written)
        MessageBox::showNotice(this, QStringLiteral("保存失败"));
}

void TFrmMSSQLServer::btnSaveClick()
{
    const std::optional<StoredConnection> typed = m_form->typed();
    // When the typed values are not accepted, nothing is kept or written and the window stays
    // open.
    if (!typed)
        return;
    // The working copies take the typed values before the write, so they hold them even when
    // saving fails.
    keep(*typed);
    try {
        m_form->save(*typed);
    } catch (const DuelarkError &) {
        // A failed write leaves the window open with its fields as typed.
        MessageBox::showNotice(this, QStringLiteral("保存失败"));
        return;
    }
    MessageBox::showNotice(this, QStringLiteral("保存成功！"));
    // The window closes as accepted only after the success notice.
    accept();
}

void TFrmMSSQLServer::btnCencelClick()
{
    reject();
}

void TFrmMSSQLServer::btnTestClick()
{
    // The test runs through the shared form, using the button and busy bar laid out in this
    // window.
    m_form->test();
}
