# cmake -DIN=PAGE.md -DOUT=NAME.1 -DNAME=NAME -DGO_MD2MAN=PATH -P ManPage.cmake
# One man page from a program's page: the page's title becomes the NAME
# section, the example marks (HTML comments, which go-md2man cannot render)
# are left out, and the title line names the program and section 1.
file(READ "${IN}" text)
string(REPLACE "<!-- example -->\n" "" text "${text}")
string(REGEX REPLACE "^# ([^\n]*)\n" "# NAME\n\n\\1\n" text "${text}")
file(WRITE "${OUT}.md" "% ${NAME} 1\n\n${text}")
execute_process(COMMAND "${GO_MD2MAN}" -in "${OUT}.md" -out "${OUT}"
                RESULT_VARIABLE status ERROR_VARIABLE errors)
file(REMOVE "${OUT}.md")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "go-md2man could not make ${OUT} from ${IN}: ${errors}")
endif()
