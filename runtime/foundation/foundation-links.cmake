# Host identity and routability work on Qt's network addresses and interfaces.
target_link_libraries(tavel_foundation PUBLIC Qt5::Network)
