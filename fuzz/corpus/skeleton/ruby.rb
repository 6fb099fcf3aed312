require 'x'

module M
  class W
    def run(a)
      a + 1
    end
  end
end
