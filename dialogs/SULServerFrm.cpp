/*
 * Edits the database connection stored in the sybase section of the settings, built around a
 * DatabaseSettingsForm that supplies the fields, the driver picker and the test controls. The
 * window adds only Save and Cancel and copies the form's widget pointers into its own public
 * members. Each show the program asks for reloads through the form and keeps the stored and plain
 * values in the Enc and Dec members. Saving takes the form's typed values, keeps them, and writes
 * them through the form.
 */
#include "dialogs/SULServerFrm.h"

#include "app/Settings.h"
#include "dialogs/DatabaseSettingsForm.h"
#include "dialogs/DialogSupport.h"
#include "dialogs/MessageBox.h"
#include "support/Errors.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QToolButton>

namespace
{

const QString Section = QStringLiteral("sybase");

} // namespace

TFrmSULServer::TFrmSULServer(const QString &configDir, QWidget *parent) : QDialog(parent), m_configDir(configDir)
{
    PrepareWindow(this, QStringLiteral("设置SULCMIS数据库连接"), QSize(413, 243), TitleButtons::CloseOnly, false);

    // The form creates its fields with this window as parent and uses the given caption for the
    // data-source row.
    m_form = new DatabaseSettingsForm(this, Section, configDir, QStringLiteral("数据源(&Data Source) :"));
    edDataSource = m_form->edDataSource;
    edDatabase = m_form->edDatabase;
    // The library's tables are read in the login's default database: the name is kept, never sent.
    edDatabase->setPlaceholderText(QStringLiteral("不用于连接"));
    edDatabase->setToolTip(QStringLiteral("不用于连接：图书馆的表在登录用户的默认数据库中读取"));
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
    int row = 0;
    // The form's rows fill the grid from row 0.
    m_form->addRows(grid, row);

    LayOutTestedWindow(this, grid, QMargins(16, 14, 16, 12), btnTest, pbTest, btnSave, btnCencel);

    setTabOrder(edDataSource, edDatabase);
    setTabOrder(edDatabase, edUserID);
    setTabOrder(edUserID, edPassword);
    setTabOrder(edPassword, btnSave);
    setTabOrder(btnSave, btnCencel);
    // After Cancel, Tab moves into the driver picker and then to the test button.
    setTabOrder(btnCencel, driver->cbDriver);
    setTabOrder(driver->cbDriver, driver->btnBrowse);
    setTabOrder(driver->btnBrowse, btnTest);

    connect(btnSave, &QPushButton::clicked, this, &TFrmSULServer::btnSaveClick);
    connect(btnCencel, &QPushButton::clicked, this, &TFrmSULServer::btnCencelClick);
}

void TFrmSULServer::showEvent(QShowEvent *event)
{
    // Only shows the program asks for reload, so restoring from minimised keeps unsaved edits.
    if (!event->spontaneous()) {
        CenterOnScreen(this);
        FormShow();
    }
    QDialog::showEvent(event);
}

void TFrmSULServer::keep(const StoredConnection &values)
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

void TFrmSULServer::FormShow()
{
    const Settings settings(m_configDir);
    Dir = settings.configFilePath();
    // When the load gives no value, the Enc and Dec members keep what they held before.
    if (const std::optional<StoredConnection> stored = m_form->load(settings))
        keep(*stored);
}

void TFrmSULServer::btnSaveClick()
{
    const std::optional<StoredConnection> typed = m_form->typed();
    // An empty result leaves everything unchanged and the window open.
    if (!typed)
        return;
    // The members take the typed values before the write, so they hold them even if the save
    // throws.
    keep(*typed);
    try {
        m_form->save(*typed);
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
    // The form runs the test on the values currently typed.
    m_form->test();
}
