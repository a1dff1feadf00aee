// Picture decoding: PNG through libpng (which, unlike gdk-pixbuf's
// incremental loader, refuses a file cut short), ICO through gdk-pixbuf.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <png.h>

#include <memory>

#include "core/error.h"
#include "platform/image.h"

namespace zolvet::platform {
namespace {

struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};

// Picks the decoder from the leading bytes alone. Null means that neither mark matched, which
// decode_image turns into an error.
const char* loader_for(std::string_view bytes) {
    if (bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "png";
    // The length is passed because the mark begins with a zero byte: built from the pointer alone,
    // the view would be empty.
    if (bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("\0\0\1\0", 4)) return "ico";
    return nullptr;
}

RgbaImage decode_png(std::string_view bytes) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
        std::string reason = png.message;
        png_image_free(&png);
        throw Error(reason);
    }
    // The format has to be set before PNG_IMAGE_SIZE, which works from it: at four bytes a pixel,
    // a 3 by 2 picture needs 24 bytes.
    png.format = PNG_FORMAT_RGBA;
    RgbaImage image;
    image.width = static_cast<int>(png.width);
    image.height = static_cast<int>(png.height);
    image.pixels.resize(PNG_IMAGE_SIZE(png));
    // A row stride of 0 asks for rows without padding, the same layout decode_image builds for
    // ICO.
    if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) {
        std::string reason = png.message;
        png_image_free(&png);
        throw Error(reason);
    }
    return image;
}

}  // namespace

RgbaImage decode_image(std::string_view bytes) {
    const char* type = loader_for(bytes);
    if (!type) throw Error("The image format could not be determined");
    if (std::string_view(type) == "png") return decode_png(bytes);
    GError* raw_error = nullptr;
    std::unique_ptr<GdkPixbufLoader, GObjectUnref> loader(gdk_pixbuf_loader_new_with_type(type, &raw_error));
    std::unique_ptr<GError, GErrorFree> error(raw_error);
    if (!loader) throw Error(error ? error->message : "image decoder unavailable");
    bool ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &raw_error);
    // The write's error is kept here, and close() gets an error slot only when the write
    // succeeded, so the first failure supplies the message.
    error.reset(raw_error);
    raw_error = nullptr;
    // close() must run even after a failed write, or the loader complains on unref.
    bool closed = gdk_pixbuf_loader_close(loader.get(), ok ? &raw_error : nullptr);
    if (ok && !closed) error.reset(raw_error);
    if (!ok || !closed) throw Error(error ? error->message : "image could not be decoded");
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
    if (!pixbuf) throw Error("image could not be decoded");
    // Makes a new pixbuf with alpha that we own, even if the source already had it. FALSE means no
    // colour is turned transparent, so the zeros go unused.
    std::unique_ptr<GdkPixbuf, GObjectUnref> rgba(gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
    if (!rgba) throw Error("image could not be converted to RGBA");

    RgbaImage image;
    image.width = gdk_pixbuf_get_width(rgba.get());
    image.height = gdk_pixbuf_get_height(rgba.get());
    const int stride = gdk_pixbuf_get_rowstride(rgba.get());
    const guchar* src = gdk_pixbuf_read_pixels(rgba.get());
    // Pixbuf rows may end in padding, so stride can exceed this. At width 3 each row copies 12
    // bytes, and row 2 lands at offset 24.
    const std::size_t row = static_cast<std::size_t>(image.width) * 4;
    image.pixels.resize(row * static_cast<std::size_t>(image.height));
    for (int y = 0; y < image.height; ++y) {
        std::copy_n(src + static_cast<std::ptrdiff_t>(y) * stride, row, image.pixels.data() + row * static_cast<std::size_t>(y));
    }
    return image;
}

}  // namespace zolvet::platform
