#pragma once

// Data that kestrova-embed generates from the page files, the icons and the page-side scripts.
#include <cstddef>
#include <string_view>

namespace kestrova::context::embedded {

struct Asset {
  std::string_view path;    // "/index.html"
  std::string_view brotli;  // the file's bytes as one Brotli stream
};

struct AssetSet {
  const Asset* entries;
  std::size_t count;
  std::string_view script_sha256;  // Base64 SHA-256 of "/app.js"
};

struct Image {
  int width;
  int height;
  std::string_view rgba;
};

struct TextSet {
  const std::string_view* items;
  std::size_t count;
};

extern const AssetSet kPageAssets;
extern const Image kWindowIcon;
extern const Image kTrayImage;
extern const TextSet kGlobalScripts;

}  // namespace kestrova::context::embedded
