#include "platform/ui/TextStyle.h"

#include "platform/ui/GuiThread.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QTextLayout>
#include <QThread>

#include <mutex>
#include <vector>

namespace korvel::platform {

FontScript fontScriptForLanguageTag(std::string_view tag)
{
    auto startsWith = [&](std::string_view prefix) {
        if (tag.size() < prefix.size())
            return false;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            char c = tag[i];
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
            if (c != prefix[i])
                return false;
        }
        return true;
    };
    if (startsWith("zh"))
        return FontScript::simplifiedChinese;
    if (startsWith("ja"))
        return FontScript::japanese;
    return FontScript::latin;
}

int pixelSize(TextStyle style)
{
    switch (style) {
    case TextStyle::largeTitle:
        return 26;
    case TextStyle::title:
        return 22;
    case TextStyle::title2:
        return 17;
    case TextStyle::title3:
        return 15;
    case TextStyle::headline:
        return 13;
    case TextStyle::subheadline:
        return 11;
    case TextStyle::body:
        return 13;
    case TextStyle::callout:
        return 12;
    case TextStyle::footnote:
        return 10;
    case TextStyle::caption:
        return 10;
    case TextStyle::caption2:
        return 10;
    }
    return 13;
}

FontWeight defaultWeight(TextStyle style)
{
    return style == TextStyle::headline ? FontWeight::bold : FontWeight::regular;
}

namespace {

QFont::Weight qtWeight(FontWeight weight)
{
    switch (weight) {
    case FontWeight::regular:
        return QFont::Normal;
    case FontWeight::medium:
        return QFont::Medium;
    case FontWeight::semibold:
        return QFont::DemiBold;
    case FontWeight::bold:
        return QFont::Bold;
    }
    return QFont::Normal;
}

// The desktop's general font is often a fontconfig alias ("Sans Serif"). In a family list Qt skips a name that is
// no installed family, so the CJK fallback would draw Latin text (with full-width punctuation); the alias is
// resolved to the family it stands for.
// Fonts are made on the GUI thread and, once at start, on the font warm-up's.
std::mutex desktopFamilyMutex;

QString desktopFamily()
{
    static QString alias;
    static QString resolved;
    const QFont general = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    std::lock_guard lock(desktopFamilyMutex);
    if (general.family() != alias || resolved.isEmpty()) {
        alias = general.family();
        resolved = QFontInfo(general).family();
    }
    return resolved;
}

QStringList families(FontScript script)
{
    const QString desktop = desktopFamily();
    switch (script) {
    case FontScript::simplifiedChinese:
        return {QStringLiteral("Noto Sans CJK SC"), desktop};
    case FontScript::japanese:
        return {QStringLiteral("Noto Sans CJK JP"), desktop};
    case FontScript::latin:
        return {desktop, QStringLiteral("Noto Sans CJK SC")};
    }
    return {desktop};
}

QFont makeFont(const QStringList& families, TextStyle style, FontWeight weight)
{
    QFont f;
    f.setFamilies(families);
    f.setPixelSize(pixelSize(style));
    f.setWeight(qtWeight(weight));
    return f;
}

} // namespace

QFont font(TextStyle style, FontScript script)
{
    return font(style, defaultWeight(style), script);
}

QFont font(TextStyle style, FontWeight weight, FontScript script)
{
    QStringList list = families(script);
    // A window's labels and paints ask for a few roles hundreds of times. Copies of one font per role share the
    // engines it resolved; a fresh font looks each engine up again. A font's engines are its thread's, so only
    // the GUI thread keeps them.
    if (!onGuiThread())
        return makeFont(list, style, weight);
    struct Role {
        TextStyle style;
        FontWeight weight;
        FontScript script;
        QFont font;
    };
    // Never destroyed: fonts kept past the application's end would outlive their engines.
    static auto* roles = new std::vector<Role>;
    for (Role& role : *roles)
        if (role.style == style && role.weight == weight && role.script == script) {
            // The desktop's font changed under it.
            if (role.font.families() != list)
                role.font = makeFont(list, style, weight);
            return role.font;
        }
    roles->push_back({style, weight, script, makeFont(list, style, weight)});
    return roles->back().font;
}

QFont monospacedFont(TextStyle style, FontScript script)
{
    QFont f;
    QStringList list{QFontDatabase::systemFont(QFontDatabase::FixedFont).family(), QStringLiteral("DejaVu Sans Mono"),
                     QStringLiteral("Noto Sans Mono CJK SC")};
    list.append(families(script));
    f.setFamilies(list);
    f.setStyleHint(QFont::Monospace);
    f.setFixedPitch(true);
    f.setPixelSize(pixelSize(style));
    return f;
}

void prepareFonts(FontScript script)
{
    // Qt keeps the fallback lists for every thread, by family and script; the engines each thread makes anew.
    static const char16_t* const latin = u"Ready 0";
    static const char16_t* const chinese = u"科维已连接 VPN";
    static const char16_t* const japanese = u"接続されました VPN";
    const char16_t* sample = script == FontScript::simplifiedChinese ? chinese
                             : script == FontScript::japanese        ? japanese
                                                                     : latin;
    QTextLayout layout(QString::fromUtf16(sample), font(TextStyle::body, script));
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
}

} // namespace korvel::platform
