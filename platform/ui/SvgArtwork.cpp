#include "platform/ui/SvgArtwork.h"

#include "platform/ui/GuiThread.h"

#include <QCoreApplication>
#include <QSvgRenderer>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <future>
#include <map>
#include <mutex>

namespace korvel::platform {

namespace {

std::shared_ptr<QSvgRenderer> parse(const std::filesystem::path& file)
{
    auto renderer = std::make_shared<QSvgRenderer>(QString::fromStdString(file.string()));
    // Made on a worker, it belongs to the GUI thread that draws with it.
    if (QCoreApplication::instance())
        renderer->moveToThread(QCoreApplication::instance()->thread());
    return renderer;
}

class Artworks {
public:
    static Artworks& shared()
    {
        // Never destroyed: workers may still hold it at exit.
        static auto* artworks = new Artworks;
        return *artworks;
    }

    void prepare(const std::filesystem::path& file)
    {
        std::shared_ptr<Entry> entry;
        {
            std::lock_guard lock(mutex_);
            if (entries_.contains(file))
                return;
            entry = std::make_shared<Entry>();
            entries_.emplace(file, entry);
        }
        // Behind the pictures already asked for (the map's above all): a parse not started by its paint is done
        // there, which costs no more than before it was asked ahead.
        QThreadPool::globalInstance()->start(
            [entry, file] {
                int expected = Entry::queued;
                if (entry->state.compare_exchange_strong(expected, Entry::running))
                    entry->promise.set_value(parse(file));
            },
            -1);
    }

    std::shared_ptr<QSvgRenderer> renderer(const std::filesystem::path& file)
    {
        std::shared_ptr<Entry> entry;
        {
            std::lock_guard lock(mutex_);
            auto& found = entries_[file];
            if (!found)
                found = std::make_shared<Entry>();
            entry = found;
        }
        if (entry->renderer)
            return entry->renderer;
        int expected = Entry::queued;
        if (entry->state.compare_exchange_strong(expected, Entry::calledOff))
            entry->renderer = parse(file);
        else
            entry->renderer = entry->parsed.get();
        return entry->renderer;
    }

private:
    struct Entry {
        enum State { queued, running, calledOff };
        std::atomic<int> state{queued};
        std::promise<std::shared_ptr<QSvgRenderer>> promise;
        std::future<std::shared_ptr<QSvgRenderer>> parsed = promise.get_future();
        // Set on the GUI thread once taken.
        std::shared_ptr<QSvgRenderer> renderer;
    };

    std::mutex mutex_;
    std::map<std::filesystem::path, std::shared_ptr<Entry>> entries_;
};

} // namespace

void SvgArtwork::prepare(const std::filesystem::path& file)
{
    if (onGuiThread())
        Artworks::shared().prepare(file);
}

std::shared_ptr<QSvgRenderer> SvgArtwork::renderer(const std::filesystem::path& file)
{
    return Artworks::shared().renderer(file);
}

} // namespace korvel::platform
