# URL parsing for download addresses uses libcurl's URL API; model downloads go through the
# shared HTTPS client of platform/net (itself over libcurl).
find_package(CURL REQUIRED)
target_link_libraries(quorvale_core PRIVATE CURL::libcurl platform_net)
