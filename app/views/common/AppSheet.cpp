#include "app/views/common/AppSheet.h"

#include "platform/ui/Sheet.h"

#include <QVariant>

namespace korvel {

namespace {

constexpr const char* appSheetProperty = "korvelAppSheet";

} // namespace

platform::Sheet* makeAppSheet(AppSheet which, QWidget* parent, QWidget* content, QSize minimumSize, QSize idealSize)
{
    auto* sheet = new platform::Sheet(parent ? parent->window() : nullptr, content, minimumSize, idealSize);
    const std::string_view name = rawValue(which);
    sheet->setObjectName(QString::fromLatin1(name.data(), qsizetype(name.size())) + QStringLiteral("-sheet"));
    sheet->setProperty(appSheetProperty, QString::fromLatin1(name.data(), qsizetype(name.size())));
    return sheet;
}

std::optional<AppSheet> appSheetOf(const QWidget* window)
{
    if (!qobject_cast<const platform::Sheet*>(window))
        return std::nullopt;
    const QVariant name = window->property(appSheetProperty);
    if (!name.isValid())
        return std::nullopt;
    return fromRawValue<AppSheet>(name.toString().toStdString());
}

} // namespace korvel
