# Test doubles of the two outside libraries, linked by the worker's tests in their place.
add_library(recording_effects STATIC doubles/recording_effects.cc doubles/recording_effects.h)
target_link_libraries(recording_effects PUBLIC blur_external Threads::Threads)

add_library(scripted_exchange STATIC doubles/scripted_exchange.cc doubles/scripted_exchange.h)
target_link_libraries(scripted_exchange PUBLIC blur_external Threads::Threads)
target_link_libraries(scripted_exchange PUBLIC recording_effects)
