# URL parsing for download addresses uses libcurl's URL API.
find_package(CURL REQUIRED)
target_link_libraries(quorvale_core PRIVATE CURL::libcurl)
