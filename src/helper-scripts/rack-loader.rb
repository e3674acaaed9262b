#!/usr/bin/env ruby
# Starts a Rack application (config.ru, through Rack::Builder) for the agent
# and serves it over the session protocol, one request at a time.
#
# Run by the spawn-env-setupper as the application's user, in the
# application root, with CORVANE_SPAWN_WORK_DIR naming the spawn work
# directory. Reports its progress there, then serves until its standard
# input reaches end of file or it gets SIGTERM.

module Corvane
  module RackLoader
    DEFAULT_STARTUP_FILE = 'config.ru'

    # The Rack application of config.ru.
    def self.load_app(args)
      require 'rack'
      app_root = args['app_root'] || Dir.pwd
      startup_file = args['startup_file'] || File.join(app_root, DEFAULT_STARTUP_FILE)
      app, = Rack::Builder.parse_file(startup_file)
      app
    end

    def self.main
      File.umask(0o077)
      work_dir_path = ENV['CORVANE_SPAWN_WORK_DIR'] or abort("rack-loader.rb: CORVANE_SPAWN_WORK_DIR is not set")
      args = JSON.parse(File.read(File.join(work_dir_path, 'args.json')))
      require File.join(args.fetch('ruby_libdir'), 'corvane', 'rack_session_server')
      StdinWatch.trap_sigterm
      run(WorkDir.new(work_dir_path))
    end

    def self.run(work_dir)
      listener = nil
      begin
        work_dir.end_step('subprocess_exec_wrapper')
        work_dir.begin_step('subprocess_wrapper_preparation')
        work_dir.end_step('subprocess_wrapper_preparation')
        work_dir.begin_step('subprocess_app_load_or_exec')
        app = load_app(work_dir.args)
        work_dir.set_process_title
        work_dir.end_step('subprocess_app_load_or_exec')
        work_dir.begin_step('subprocess_listen')
        listener = UnixListener.new(work_dir.args, 'rack')
        work_dir.end_step('subprocess_listen')
        work_dir.write_properties(RackSessionServer.properties(listener))
        work_dir.signal_finish('1')
      rescue Stop
        listener&.close
        return 0
      rescue Exception => e # rubocop:disable Lint/RescueException
        listener&.close
        work_dir.report_failure(e)
        return 1
      end
      serve(app, listener)
    end

    def self.serve(app, listener)
      RackSessionServer.new(app, listener).run
    rescue Stop
      0
    ensure
      listener.close
    end
  end
end

require 'json'
exit(Corvane::RackLoader.main) if $PROGRAM_NAME == __FILE__
