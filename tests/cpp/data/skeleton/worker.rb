# frozen_string_literal: true
require 'json'
require_relative 'base'

module Jobs
  MAX_RETRIES = 3
  max = 10
  class Worker < Base
    include Logging
    extend Forwardable
    attr_reader :name, :queue

    def initialize(name)
      @name = name
      @queue = []
    end

    def run
      items.each do
        process
      end
      if ready
        go
      end
      log "done" if verbose
    end

    def each_pair
      pairs.each do |a, b|
        yield a, b
      end
      finish
    end

    def download
      document = fetch
      begin
        parse(document)
      rescue StandardError
        nil
      end
    end

    private

    def helper(x)
      x * 2
    end
  end
end
