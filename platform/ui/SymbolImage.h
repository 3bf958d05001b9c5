#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QSize>

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace korvel::platform {

// Named symbol images drawn from SVG files in the bundle's Resources/symbols. The names are the platform
// symbol names the views use; each maps to the nearest icon of the vendored set. Symbols are drawn in one
// colour (the label colour of the control that shows them).
class SymbolImage {
public:
    // Every name that has an image.
    static std::vector<std::string_view> knownNames();
    // The SVG file of a name, when the name is known and its file exists.
    static std::optional<std::filesystem::path> file(std::string_view name);
    // A square image of the symbol in the colour; a null pixmap for an unknown name.
    static QPixmap pixmap(std::string_view name, int size, const QColor& color, qreal devicePixelRatio = 1.0);
    static QIcon icon(std::string_view name, int size, const QColor& color);
    // Starts drawing the symbol on a worker, for pixmap() to take when it asks for the same picture: a view that
    // knows what it will paint asks ahead, and the drawing runs beside the rest of the window's work. GUI thread.
    static void prepare(std::string_view name, int size, const QColor& color, qreal devicePixelRatio = 1.0);

    // The folder that holds the SVG files; by default the main bundle's Resources/symbols.
    static void setDirectory(std::optional<std::filesystem::path> directory);
};

} // namespace korvel::platform
