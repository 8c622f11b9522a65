# Warnings for our own targets only; system headers (DCMTK, ImGui) stay quiet.
function(tagwright_warnings target)
    # Designated initializers leave the other members at their defaults on purpose.
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
                                             -Wno-missing-field-initializers)
    if(TAGWRIGHT_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# The engine is a byte codec: a silently truncated length is the classic bug there.
function(tagwright_strict_warnings target)
    tagwright_warnings(${target})
    target_compile_options(${target} PRIVATE -Wconversion -Wsign-conversion)
endfunction()
