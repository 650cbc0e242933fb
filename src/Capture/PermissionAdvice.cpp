/*
 * Picks the texts of the permission windows from two flags. The screen flag is tested first, so
 * without it forStates() and heading() give the same answer whatever the second flag says.
 */
#include "Capture/PermissionAdvice.h"

#include "Shared/HotkeyBinding.h"

namespace PermissionAdvice {

QString forStates(bool screenGranted, bool accessGranted) {
    if (!screenGranted)
        return QStringLiteral("截图需要 X11 会话：Wayland 下 Larkspan 读不到屏幕，也不能替你粘贴。"
                              "注销后在登录界面选 X11 会话（如「GNOME on Xorg」）再登录。");
    if (!accessGranted)
        return QStringLiteral("X 服务器缺 XTEST 扩展：选中条目只复制，还得你自己按 ") +
               HotkeyBinding::windowKeyText(QStringLiteral("V")) + QStringLiteral("。");
    return QStringLiteral("X11 会话里两项都已就绪，不用再设置什么。");
}

QString heading(bool screenGranted, bool accessGranted) {
    if (!screenGranted)
        return QStringLiteral("现在的会话里截不了图");
    if (!accessGranted)
        return QStringLiteral("截图能用，粘贴要自己按");
    return QStringLiteral("截图和粘贴都能用");
}

QString subheading() {
    return QStringLiteral("这两项由桌面会话决定，没有开关要打开。");
}

QString afterRequest(bool screenGranted, bool accessGranted) {
    // Only the second part depends on the flags: with true and false the fixed sentence is
    // followed by the XTEST advice.
    return QStringLiteral("Linux 没有可以打开的授权设置。") + forStates(screenGranted, accessGranted);
}

} // namespace PermissionAdvice
