// SPDX-License-Identifier: MIT
#pragma once
// Private to the engine: libheif's objects, each released by its owner.

#include <libheif/heif.h>

#include <memory>

namespace tarnwick::heif {

// Deleters for the std::unique_ptr aliases below. Each one passes its pointer to the libheif
// function that frees that kind of object, so a throw after allocation still releases it.
struct ContextFree {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
// Handles and images are released rather than freed. A unique_ptr holding null never calls its
// deleter, so a failed allocation never reaches these calls.
struct HandleRelease {
    void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageRelease {
    void operator()(heif_image* i) const { heif_image_release(i); }
};
struct EncoderRelease {
    void operator()(heif_encoder* e) const { heif_encoder_release(e); }
};
struct DecodingOptionsFree {
    void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};
struct EncodingOptionsFree {
    void operator()(heif_encoding_options* o) const { heif_encoding_options_free(o); }
};
using Context = std::unique_ptr<heif_context, ContextFree>;
using Handle = std::unique_ptr<heif_image_handle, HandleRelease>;
using HeifImage = std::unique_ptr<heif_image, ImageRelease>;
using Encoder = std::unique_ptr<heif_encoder, EncoderRelease>;
using DecodingOptions = std::unique_ptr<heif_decoding_options, DecodingOptionsFree>;
using EncodingOptions = std::unique_ptr<heif_encoding_options, EncodingOptionsFree>;

}  // namespace tarnwick::heif
