/*
 * Sets up the running program in a fixed order and returns the window that the caller shows. The
 * global data is filled before the logic managers are registered and the window is built. Messages
 * about startup itself wait until the window exists and Log4Qt has been configured. A missing or
 * malformed setting does not stop the start: its empty value is passed on, its problem becomes a
 * log line, and only the login depends on the settings being present.
 */
#include "linkwatchstartup.h"

#include "linkwatch.h"
#include "linkwatchsettings.h"

#include <log4qt/propertyconfigurator.h>
#include <orlemgenerallogicmanager.h>
#include <orlemglobaldata.h>
#include <orlemhttplogicmanager.h>
#include <orlemlogiclifecyclemanager.h>
#include <orlemloginlogic.h>
#include <orlemtcplogicmanager.h>
#include <superdir.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QUuid>

namespace {
constexpr int kDeviceIdChars = 16;
const char kLogConfigFile[] = "LogConfig.conf";
const char kLineTimeFormat[] = "yyyy-MM-dd hh:mm:ss";
const char kTestAccountType[] = "2";
const char kChannelCode[] = "ABCDEF";
const char kRegionCode[] = "000000";
const char kWorkstationVersion[] = "6.7.1.0";

QString now()
{
    return QDateTime::currentDateTime().toString(QLatin1String(kLineTimeFormat));
}
} // namespace

std::unique_ptr<Linkwatch> LinkwatchStartup::Start()
{
    const LinkwatchSettings settings = LinkwatchSettings::Load(
        SuperDir().GetConfigDirEx() + QLatin1String(LinkwatchSettings::FileName));

    OrlemGlobalData *global = OrlemGlobalData::Instance();
    global->publicKey = settings.publicKey;
    // A new random UUID is hashed on every start, so the device id differs from run to run and
    // must not be used to recognise a machine. The MD5 digest is 16 bytes, 32 hex digits, of which
    // the first 16 are kept.
    global->deviceId =
        QCryptographicHash::hash(QUuid::createUuid().toByteArray(), QCryptographicHash::Md5)
            .toHex()
            .left(kDeviceIdChars);
    global->channelCode = QLatin1String(kChannelCode);
    global->ipv4Address = settings.ipv4Address;
    global->regionCode = kRegionCode;
    global->workstationVersion = kWorkstationVersion;
    global->backendUrl = settings.backendUrl;

    OrlemLogicLifeCycleManager *lifeCycle = OrlemLogicLifeCycleManager::Instance();
    lifeCycle->AddLogic(OrlemGeneralLogicManager::Instance());
    lifeCycle->AddLogic(OrlemTcpLogicManager::Instance());
    lifeCycle->AddLogic(OrlemHttpLogicManager::Instance());

    // The window listens before the login can answer.
    auto window = std::make_unique<Linkwatch>(settings);

    // Without an account there is nothing to sign in with.
    if (settings.CanLogin()) {
        OrlemTcpLogicManager::Instance()->GetLoginLogic()->StartLogin(
            settings.account, settings.passwordDigest, kTestAccountType, QByteArray());
    }

    const QString logConfig = SuperDir().GetConfigDirEx() + QLatin1String(kLogConfigFile);
    QString logProblem;
    // A failed configuration is reported only when Log4Qt also gave a reason; with an empty reason
    // the start goes on without a line about it.
    if (!Log4Qt::PropertyConfigurator::configure(logConfig, &logProblem) && !logProblem.isEmpty())
        window->AddLog(false, QStringLiteral("%1 日志未配置：%2（文件 %3）")
                                  .arg(now(), logProblem, QDir::toNativeSeparators(logConfig)));

    // Logged once logging is configured, so that the problems reach Log4Qt as well.
    for (const QString &problem : settings.problems)
        window->AddLog(false, QStringLiteral("%1 %2").arg(now(), problem));
    if (!settings.CanLogin())
        window->AddLog(
            false, QStringLiteral("%1 未进行测试登录：缺少可用的测试账号或密码摘要").arg(now()));
    window->OpenHistory();
    return window;
}
