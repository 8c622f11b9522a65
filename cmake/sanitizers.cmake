if(TAGWRIGHT_SANITIZE)
    add_compile_options(-fsanitize=${TAGWRIGHT_SANITIZE} -fno-sanitize-recover=all
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=${TAGWRIGHT_SANITIZE} -fno-sanitize-recover=all)
endif()

if(TAGWRIGHT_LIBFUZZER)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "TAGWRIGHT_LIBFUZZER needs clang")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
    add_link_options(-fsanitize=address,undefined)
endif()
