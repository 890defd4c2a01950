/*
 * Holds the tool tip's status lines as inline constants, so every file of TrayContextMgr that
 * includes this header shares one copy of each. The first eight are whole lines. The rest carry
 * %1, which the caller fills with a file or folder name through QString::arg.
 */
#pragma once
#include <QString>

// The tool tip's status lines, shared by the files of TrayContextMgr.
namespace TrayLines {

inline const QString notConnected = QStringLiteral("싱크가 연결되지 않았습니다.");
inline const QString noInternet = QStringLiteral("인터넷이 안돼 싱크가 중지되었습니다.");
inline const QString syncing = QStringLiteral("최신내역으로 싱크 중 입니다.");
inline const QString synced = QStringLiteral("최신내역으로 싱크되었습니다.");
inline const QString maintenance = QStringLiteral("Nimbrel 서비스 점검 중입니다.");
inline const QString serviceUnstable = QStringLiteral("서비스 연결이 원활하지 못 해 싱크가 중지되었습니다.");
inline const QString webStorageFull = QStringLiteral("저장용량을 초과하여 싱크가 중지되었습니다.");
inline const QString pcStorageFull = QStringLiteral("컴퓨터 저장공간 부족하여 싱크가 중지되었습니다.");
inline const QString fileInUse = QStringLiteral("%1 파일이 편집 중입니다.");
inline const QString fileUnwritable = QStringLiteral("%1 파일을 쓸 수 없어 내려받기가 중지되었습니다.");
inline const QString fileUnreadable = QStringLiteral("%1 파일을 읽을 수 없어 올리지 못했습니다.");
inline const QString folderUnreadable = QStringLiteral("%1 폴더를 읽을 수 없어 싱크하지 못했습니다.");
inline const QString folderUnwritable = QStringLiteral("%1 폴더를 쓸 수 없어 내려받기가 중지되었습니다.");

} // namespace TrayLines
